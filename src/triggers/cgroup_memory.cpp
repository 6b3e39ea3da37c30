#include "triggers/cgroup_memory.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string_view>
#include <sys/sysinfo.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "io/files.hpp"

namespace oomsentry {

namespace {

// v1 writes "no limit" as the largest page count in bytes, about 2^63.
constexpr std::uint64_t V1_UNLIMITED_FROM = std::uint64_t{1} << 62;

// The parts are views into text, so its owner must outlive them. Empty parts are kept and fields
// hold their position: "0::/a" at ':' gives "0", "" and "/a".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Accepts a decimal number that fills the text once the blanks around it are gone: "4096\n" gives
// 4096, while "max", "-1", "12 kB", an empty text and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_bytes(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars succeeds on leading digits alone, so end must also have reached the end of the
    // text.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Compares whole items, so "memory" is found in "cpu,memory" but not in "cpu,memory2".
bool has_item(std::string_view list, std::string_view item) {
    for (auto part : split(list, ','))
        if (part == item) return true;
    return false;
}

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The bound keeps all three digits inside the field; a backslash without them is copied as
        // it stands. "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size()) {
            auto digit = [&](std::size_t k) { return field[i + k] >= '0' && field[i + k] <= '7'; };
            if (digit(1) && digit(2) && digit(3)) {
                out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// root is the directory inside the hierarchy that is mounted at point. Both are already unescaped,
// so they compare and open as plain paths.
struct Mount {
    std::string root;
    std::string point;
};

// The number of optional fields before " - " varies, so the line is cut there and each half is
// counted from its own start: root and mount point are fields 3 and 4 of the first, file system
// type and super options fields 0 and 2 of the second. The first matching line wins.
std::optional<Mount> find_mount(std::string_view mountinfo, CgroupVersion version) {
    for (auto line : split(mountinfo, '\n')) {
        std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        auto fields = split(line.substr(0, dash), ' ');
        auto after = split(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || after.size() < 3) continue;
        bool wanted = version == CgroupVersion::V1 ? after[0] == "cgroup" && has_item(after[2], "memory")
                                                   : after[0] == "cgroup2";
        if (wanted) return Mount{unescape(fields[3]), unescape(fields[4])};
    }
    return std::nullopt;
}

// The process's path in the hierarchy, from /proc/self/cgroup.
std::optional<std::string> own_path(std::string_view cgroups, CgroupVersion version) {
    for (auto line : split(cgroups, '\n')) {
        auto fields = split(line, ':');
        if (fields.size() < 3) continue;
        // The path may itself hold a colon: it is everything after the second.
        std::size_t path_at = fields[0].size() + fields[1].size() + 2;
        // For "4:memory:/a:b" path_at is 1 + 6 + 2 = 9, which leaves "/a:b".
        std::string path(line.substr(path_at));
        if (version == CgroupVersion::V1 && has_item(fields[1], "memory")) return path;
        // v2's entry has hierarchy 0 and an empty controller list, as in "0::/a".
        if (version == CgroupVersion::V2 && fields[0] == "0" && fields[1].empty()) return path;
    }
    return std::nullopt;
}

// Where the process's cgroup appears under the mount: the mount shows the
// hierarchy from its root down, which in a container is often the process's
// own cgroup.
std::string cgroup_dir(const Mount& mount, const std::string& path) {
    // A path of "/" is not appended: the trailing slash would look like one more level to the walk
    // in find_memory_limit, which cuts at the last '/'.
    if (mount.root == "/") return path == "/" ? mount.point : mount.point + path;
    if (path == mount.root) return mount.point;
    // The added slash keeps siblings out: under a root of "/a", "/ab" does not match, while "/a/b"
    // gives the mount point plus "/b".
    if (path.starts_with(mount.root + "/")) return mount.point + path.substr(mount.root.size());
    // A cgroup namespace shows "/" or a path outside the mount: only the
    // mount's own level can be read.
    return mount.point;
}

const char* limit_file(CgroupVersion version) {
    return version == CgroupVersion::V1 ? "/memory.limit_in_bytes" : "/memory.max";
}

// A level's limit; nothing for "no limit". A level above the process's own
// may lack the file (v2's root has none).
Result<std::optional<std::uint64_t>> level_limit(const std::string& dir, CgroupVersion version) {
    auto text = OOMSENTRY_TRY(read_file(dir + limit_file(version)));
    if (version == CgroupVersion::V2 && (text == "max\n" || text == "max")) return std::optional<std::uint64_t>{};
    auto value = parse_bytes(text);
    if (!value) {
        return fail(Error::unavailable(dir + limit_file(version) +
                                       " holds no number: " + text.substr(0, text.find('\n')).substr(0, 40)));
    }
    if (version == CgroupVersion::V1 && *value >= V1_UNLIMITED_FROM) return std::optional<std::uint64_t>{};
    // No process runs under a limit of nothing: a file that says so is not to be believed.
    if (*value == 0) return fail(Error::unavailable(dir + limit_file(version) + " holds a limit of 0, no usable limit"));
    return std::optional<std::uint64_t>{*value};
}

// Without allocating: the watch reads the stat on every poll near the line.
std::optional<std::uint64_t> stat_value(std::string_view stat, std::string_view key) {
    while (!stat.empty()) {
        std::size_t end = stat.find('\n');
        std::string_view line = stat.substr(0, end);
        // The size check comes first because line[key.size()] is read afterwards. The blank or tab
        // after the key stops a longer key with the same beginning from matching.
        if (line.size() > key.size() && line.starts_with(key) && (line[key.size()] == ' ' || line[key.size()] == '\t')) {
            return parse_bytes(line.substr(key.size() + 1));
        }
        if (end == std::string_view::npos) break;
        stat.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace

// Needs both keys: a sum with one missing would understate the page cache and so overstate the
// memory that cannot be freed.
std::optional<std::uint64_t> file_pages(std::string_view stat, CgroupVersion version) {
    // v1's keys without the prefix count the level alone, not its children.
    bool v1 = version == CgroupVersion::V1;
    auto inactive = stat_value(stat, v1 ? "total_inactive_file" : "inactive_file");
    auto active = stat_value(stat, v1 ? "total_active_file" : "active_file");
    if (!inactive || !active) return std::nullopt;
    return *inactive + *active;
}

std::optional<std::uint64_t> machine_memory() {
    struct sysinfo info{};
    if (::sysinfo(&info) != 0 || info.totalram == 0) return std::nullopt;
    // totalram counts units of mem_unit bytes, not bytes; a unit of 0 is taken as 1.
    return static_cast<std::uint64_t>(info.totalram) * (info.mem_unit == 0 ? 1 : info.mem_unit);
}

std::uint64_t v1_reclaimable_kernel(std::uint64_t kernel, std::string_view own_status) {
    auto threads = stat_value(own_status, "Threads:");
    // "VmPTE:\t     120 kB"
    std::optional<std::uint64_t> page_tables;
    // Not read with stat_value, because parse_bytes refuses the " kB" behind the number. The line
    // feed in the search ties the key to the start of a line, and 7 is the length of "\nVmPTE:".
    if (auto at = own_status.find("\nVmPTE:"); at != std::string_view::npos) {
        std::string_view line = own_status.substr(at + 7);
        line = line.substr(0, line.find('\n'));
        if (line.ends_with(" kB")) page_tables = parse_bytes(line.substr(0, line.size() - 3));
    }
    // Without the process's own figures nothing is known to be reclaimable.
    if (!threads || !page_tables) return 0;
    // With 100 threads and 120 kB of page tables, held is 100 * 32768 + 120 * 1024 = 3399680
    // bytes, so a kernel figure of 10000000 leaves 6600320 as reclaimable.
    std::uint64_t held = *threads * KERNEL_BYTES_PER_THREAD + *page_tables * 1024;
    // held is an estimate and may exceed the kernel's figure; the comparison keeps the unsigned
    // difference from wrapping.
    return kernel > held ? kernel - held : 0;
}

Result<CgroupMemoryLimit> find_memory_limit(const std::string& root, std::optional<std::uint64_t> machine_bytes) {
    auto mountinfo = OOMSENTRY_TRY(read_file(root + "/proc/self/mountinfo"));
    auto cgroups = OOMSENTRY_TRY(read_file(root + "/proc/self/cgroup"));

    CgroupVersion version = CgroupVersion::V1;
    auto mount = find_mount(mountinfo, version);
    auto path = own_path(cgroups, version);
    if (!mount || !path) {
        version = CgroupVersion::V2;
        mount = find_mount(mountinfo, version);
        path = own_path(cgroups, version);
    }
    if (!mount || !path) return fail(Error::unavailable("no cgroup memory controller is mounted"));

    std::string own = root + cgroup_dir(*mount, *path);
    std::string top = root + mount->point;
    auto own_limit = level_limit(own, version);
    if (!own_limit) {
        if (version == CgroupVersion::V2 && ::access((own + limit_file(version)).c_str(), F_OK) != 0) {
            return fail(Error::unavailable("the cgroup v2 " + own + " has no memory controller (" +
                                           to_string(own_limit.error()) + ")"));
        }
        return fail(own_limit.error());
    }

    std::optional<CgroupMemoryLimit> found;
    if (*own_limit) found = CgroupMemoryLimit{version, own, **own_limit};
    for (std::string dir = own; dir.size() > top.size();) {
        dir.resize(dir.rfind('/'));
        if (dir.size() < top.size()) break;
        auto limit = level_limit(dir, version);
        if (!limit || !*limit) continue;
        if (!found || **limit < found->limit) found = CgroupMemoryLimit{version, dir, **limit};
    }
    if (version == CgroupVersion::V1) {
        // Levels above the mount's root are not shown, but v1 sums their
        // limits up for the process's own cgroup.
        if (auto stat = read_file(own + "/memory.stat")) {
            auto hierarchical = stat_value(*stat, "hierarchical_memory_limit");
            if (hierarchical && *hierarchical != 0 && *hierarchical < V1_UNLIMITED_FROM &&
                (!found || *hierarchical < found->limit)) {
                found = CgroupMemoryLimit{version, top, *hierarchical};
            }
        }
    }
    if (!found) return fail(Error::unavailable("the cgroup " + own + " and its parents have no memory limit"));
    if (machine_bytes && found->limit >= *machine_bytes) {
        return fail(Error::unavailable("the cgroup memory limit of " + std::to_string(found->limit) + " bytes (" +
                                       found->dir + ") is not below the machine's memory"));
    }
    return *found;
}

Result<CgroupMemoryReader> CgroupMemoryReader::open(const CgroupMemoryLimit& cgroup, const std::string& root) {
    std::string usage_path = cgroup.dir + (cgroup.version == CgroupVersion::V1 ? "/memory.usage_in_bytes"
                                                                              : "/memory.current");
    std::string stat_path = cgroup.dir + "/memory.stat";
    UniqueFd usage_fd = open_to_read(usage_path);
    if (!usage_fd) return fail(Error::system("cannot read " + usage_path, errno));
    UniqueFd stat_fd = open_to_read(stat_path);
    if (!stat_fd) return fail(Error::system("cannot read " + stat_path, errno));
    CgroupMemoryReader reader(cgroup.version, std::move(usage_fd), std::move(stat_fd), cgroup.limit);
    if (cgroup.version == CgroupVersion::V1) {
        // Kernels built without kernel memory accounting have no such file:
        // then none of the usage is kernel memory.
        reader.kernel_fd_ = open_to_read(cgroup.dir + "/memory.kmem.usage_in_bytes");
        if (reader.kernel_fd_) reader.status_fd_ = open_to_read(root + "/proc/self/status");
    }
    if (!reader.sample()) return fail(Error::unavailable("cannot read the usage of " + cgroup.dir));
    return reader;
}

namespace {

// The whole file from its start, into a buffer on the stack: the watch
// allocates nothing while it polls. Nothing when it does not fit.
template <std::size_t N>
std::optional<std::string_view> read_from_start(int fd, std::array<char, N>& buffer) {
    ssize_t filled = read_fully(fd, buffer, true);
    // A full buffer may hold only part of the file, so even an exact fit is refused. The view
    // returned points into the caller's buffer.
    if (filled < 0 || static_cast<std::size_t>(filled) == buffer.size()) return std::nullopt;
    return std::string_view(buffer.data(), static_cast<std::size_t>(filled));
}

}  // namespace

std::optional<std::uint64_t> CgroupMemoryReader::usage() const {
    std::array<char, 64> buffer;
    auto text = read_from_start(usage_fd_.get(), buffer);
    if (!text) return std::nullopt;
    return parse_bytes(*text);
}

std::optional<MemorySample> CgroupMemoryReader::sample() const {
    auto charged = usage();
    if (!charged) return std::nullopt;
    std::array<char, 16384> buffer;
    auto stat = read_from_start(stat_fd_.get(), buffer);
    if (!stat) return std::nullopt;
    auto file = file_pages(*stat, version_);
    if (!file) return std::nullopt;
    return MemorySample{*charged, *file, reclaimable_kernel(*stat)};
}

std::uint64_t CgroupMemoryReader::reclaimable_kernel(std::string_view stat) const {
    // Older v2 kernels lack the key: nothing is taken as reclaimable then.
    if (version_ == CgroupVersion::V2) return stat_value(stat, "slab_reclaimable").value_or(0);
    if (!kernel_fd_ || !status_fd_) return 0;
    std::array<char, 64> kernel_text;
    auto kernel = read_from_start(kernel_fd_.get(), kernel_text);
    if (!kernel) return 0;
    auto kernel_bytes = parse_bytes(*kernel);
    std::array<char, 4096> status;
    auto own = read_from_start(status_fd_.get(), status);
    if (!kernel_bytes || !own) return 0;
    return v1_reclaimable_kernel(*kernel_bytes, *own);
}

}  // namespace oomsentry
