#include "agent/load_once.hpp"

#include <cstdint>
#include <cstring>
#include <link.h>
#include <string_view>

namespace oomsentry {

namespace {

constexpr char NOTE_NAME[] = "oomsentry";
constexpr std::uint32_t NOTE_TYPE = 1;

// An ELF note, which the linker gathers into a PT_NOTE segment that every
// copy of the library carries and any other copy can read in memory.
struct LoadNote {
    std::uint32_t name_size;
    std::uint32_t description_size;
    std::uint32_t type;
    char name[(sizeof NOTE_NAME + 3) / 4 * 4];
};

// Aligned as notes are: left to itself the compiler aligns an object of this
// size to 16, and the segment could then not be read as notes.
[[gnu::used, gnu::retain, gnu::section(".note.oomsentry")]] alignas(4) const LoadNote LOAD_NOTE{
    sizeof NOTE_NAME, 0, NOTE_TYPE, "oomsentry"};

std::size_t padded(std::size_t size, std::size_t alignment) { return (size + alignment - 1) / alignment * alignment; }

// Whether the segment lies within one the loader mapped.
bool mapped(const dl_phdr_info& object, const ElfW(Phdr)& segment) {
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr)& load = object.dlpi_phdr[i];
        if (load.p_type == PT_LOAD && segment.p_vaddr >= load.p_vaddr &&
            segment.p_vaddr + segment.p_memsz <= load.p_vaddr + load.p_memsz) {
            return true;
        }
    }
    return false;
}

bool holds_other_note(const dl_phdr_info& object, const ElfW(Phdr)& segment) {
    std::size_t alignment = segment.p_align == 8 ? 8 : 4;
    const auto* at = reinterpret_cast<const unsigned char*>(object.dlpi_addr + segment.p_vaddr);
    std::size_t left = segment.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header;
        std::memcpy(&header, at, sizeof header);
        // The name follows the header, the description starts at the next
        // boundary after it, and the next note at the one after that.
        std::size_t description_at = padded(sizeof header + header.n_namesz, alignment);
        std::size_t size = padded(description_at + header.n_descsz, alignment);
        if (description_at > left || size > left) return false;
        std::string_view name(reinterpret_cast<const char*>(at + sizeof header), header.n_namesz);
        if (header.n_type == NOTE_TYPE && name == std::string_view(NOTE_NAME, sizeof NOTE_NAME) &&
            at != reinterpret_cast<const unsigned char*>(&LOAD_NOTE)) {
            return true;
        }
        at += size;
        left -= size;
    }
    return false;
}

int visit(dl_phdr_info* object, std::size_t, void*) {
    for (int i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = object->dlpi_phdr[i];
        if (segment.p_type == PT_NOTE && mapped(*object, segment) && holds_other_note(*object, segment)) return 1;
    }
    return 0;
}

}  // namespace

bool another_copy_loaded() { return dl_iterate_phdr(visit, nullptr) != 0; }

}  // namespace oomsentry
