// The device directory's names and the reading of /proc/self/mountinfo.
#include "devdir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quvlib {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

} // namespace

std::string unescape_mountinfo(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && is_octal(s[i + 2]) &&
            is_octal(s[i + 3])) {
            out += static_cast<char>((s[i + 1] - '0') << 6 | (s[i + 2] - '0') << 3 | (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<MountEntry> parse_mountinfo_line(std::string_view line)
{
    std::vector<std::string_view> w;
    for (size_t pos = 0; pos < line.size();) {
        const size_t end = std::min(line.find_first_of(" \n", pos), line.size());
        if (end > pos)
            w.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    if (w.size() < 5)
        return std::nullopt;
    MountEntry m;
    for (char c : w[0]) {
        if (c < '0' || c > '9')
            return std::nullopt;
        m.id = m.id * 10 + static_cast<uint64_t>(c - '0');
    }
    // Optional fields up to "-", then the type and the source.
    for (size_t i = 5; i + 2 < w.size(); ++i)
        if (w[i] == "-") {
            m.point = unescape_mountinfo(w[4]);
            m.type = std::string(w[i + 1]);
            m.source = unescape_mountinfo(w[i + 2]);
            return m;
        }
    return std::nullopt;
}

std::vector<MountEntry> read_mountinfo()
{
    std::vector<MountEntry> out;
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f)
        return out;
    char* line = nullptr;
    size_t cap = 0;
    for (ssize_t n; (n = getline(&line, &cap, f)) > 0;)
        if (std::optional<MountEntry> m = parse_mountinfo_line(std::string_view(line, static_cast<size_t>(n))))
            out.push_back(std::move(*m));
    std::free(line);
    std::fclose(f);
    return out;
}

std::optional<MountEntry> mount_at(const std::vector<MountEntry>& all, const std::string& path)
{
    std::optional<MountEntry> found;
    for (const MountEntry& m : all)
        if (m.point == path)
            found = m;
    return found;
}

std::optional<MountEntry> mount_by_id(const std::vector<MountEntry>& all, uint64_t id)
{
    for (const MountEntry& m : all)
        if (m.id == id)
            return m;
    return std::nullopt;
}

std::string absolute_dir(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    size_t slash = dir.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
    char* real = realpath(parent.c_str(), nullptr);
    if (!real)
        return dir;
    std::string out = real;
    std::free(real);
    if (base == "." || base == "..") {
        real = realpath(dir.c_str(), nullptr);
        if (!real)
            return dir;
        out = real;
        std::free(real);
        return out;
    }
    return out == "/" ? "/" + base : out + "/" + base;
}

} // namespace quvlib
