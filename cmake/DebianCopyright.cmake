# Writes the Debian package's copyright file in the machine-readable format,
# with the whole license text, so that the file stands alone wherever it is
# installed: each line of the text indented by one space, each empty line " .".
function(oomsentry_debian_copyright license output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${license})
  file(READ ${license} body)
  string(REGEX REPLACE "^\n+" "" body "${body}")
  string(REGEX REPLACE "\n+$" "" body "${body}")
  string(REPLACE "\n" "\n " body " ${body}")
  # Twice: a run of empty lines shares the line feeds between matches.
  string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" body "${body}")
  string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" body "${body}")
  file(CONFIGURE OUTPUT ${output} @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: oomsentry

Files: *
Copyright: the oomsentry authors
License: Apache-2.0

License: Apache-2.0
${body}
")
endfunction()
