#pragma once

// The JVM's published C declarations, and nothing else.
#include <jni.h>
#include <jvmti.h>
