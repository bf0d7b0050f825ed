// /proc: a table of read-only entries by name, and the host's read of one
// (kernel_proc_read), which calls the entry's read function page by page as
// the kernel's proc file read does.
//
// A read holds the entry (a use count) while its read function runs;
// remove_proc_entry takes the entry out of the table at once and waits for
// the reads still running, so that no read function is called once its
// driver is gone.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kernel/proc_fs.h"
#include "kernel_internal.h"

namespace {

// What one read of the proc file system hands the read function: the room
// the kernel leaves below the page for itself.
constexpr int PROC_BLOCK_SIZE = static_cast<int>(PAGE_SIZE) - 1024;
// A read that keeps returning data past this is a runaway read function.
constexpr size_t PROC_READ_MAX = 1 << 20;

struct proc_slot {
    proc_dir_entry entry;
    std::string name;
    int users = 0;
};

// The table; a slot taken out of it is freed by whoever sees its last
// user go (remove_proc_entry, once its readers are done).
std::mutex gProcMutex;
std::condition_variable gProcIdle;
std::vector<proc_slot*>& proc_slots()
{
    static auto* v = new std::vector<proc_slot*>();
    return *v;
}

// The slot of a name in the table, or end().
std::vector<proc_slot*>::iterator find_slot(const std::string& name)
{
    auto& v = proc_slots();
    for (auto it = v.begin(); it != v.end(); ++it)
        if ((*it)->name == name)
            return it;
    return v.end();
}

// One entry name, one level: there are no directories.
bool valid_name(const char* name)
{
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// One call of the read function at offset off, its data appended to out.
// 0 when nothing follows, 1 when the read goes on, or a negative error.
int read_block(proc_dir_entry* de, char* page, off_t off, std::string* out)
{
    char* start = nullptr;
    int eof = 0;
    const int n = de->read_proc(page, &start, off, PROC_BLOCK_SIZE, &eof, de->data);
    if (n < 0)
        return n;
    if (static_cast<size_t>(n) > PAGE_SIZE)
        kernel_bug("proc read of %s: %d bytes, more than a page", de->name, n);
    if (!start) {
        // The whole contents from the page's start: what lies past off is
        // the rest, and there is no more.
        if (n > off)
            out->append(page + off, static_cast<size_t>(n - off));
        return 0;
    }
    if (start < page || start + n > page + PAGE_SIZE)
        kernel_bug("proc read of %s: data outside the page", de->name);
    out->append(start, static_cast<size_t>(n));
    return (eof || n == 0) ? 0 : 1;
}

} // namespace

proc_dir_entry* create_proc_entry(const char* name, mode_t mode, proc_dir_entry* parent)
{
    return create_proc_read_entry(name, mode, parent, nullptr, nullptr);
}

proc_dir_entry* create_proc_read_entry(const char* name, mode_t mode, proc_dir_entry* parent, read_proc_t* read_proc,
                                       void* data)
{
    // Filled in before the entry is in the table, so that no reader sees
    // it half made.
    if (parent || !valid_name(name) || kernel_alloc_should_fail())
        return nullptr;
    std::lock_guard<std::mutex> g(gProcMutex);
    if (find_slot(name) != proc_slots().end())
        return nullptr;
    auto* slot = new proc_slot;
    slot->name = name;
    slot->entry = {slot->name.c_str(), mode, read_proc, data};
    proc_slots().push_back(slot);
    return &slot->entry;
}

void remove_proc_entry(const char* name, proc_dir_entry* parent)
{
    kernel_might_sleep("remove_proc_entry");
    if (parent || !name)
        return;
    std::unique_lock<std::mutex> g(gProcMutex);
    auto it = find_slot(name);
    if (it == proc_slots().end())
        return;
    proc_slot* slot = *it;
    proc_slots().erase(it);
    gProcIdle.wait(g, [&] { return slot->users == 0; });
    delete slot;
}

int kernel_proc_read(const char* name, std::string* out)
{
    out->clear();
    proc_slot* slot;
    {
        std::lock_guard<std::mutex> g(gProcMutex);
        auto it = find_slot(name ? name : "");
        if (it == proc_slots().end())
            return -ENOENT;
        slot = *it;
        slot->users++;
    }
    int rc = -EIO;
    if (slot->entry.read_proc) {
        std::vector<char> page(PAGE_SIZE);
        do {
            rc = read_block(&slot->entry, page.data(), static_cast<off_t>(out->size()), out);
            if (out->size() > PROC_READ_MAX)
                rc = -EFBIG;
        } while (rc == 1);
    }
    if (rc < 0)
        out->clear();
    {
        std::lock_guard<std::mutex> g(gProcMutex);
        slot->users--;
    }
    gProcIdle.notify_all();
    return rc < 0 ? rc : 0;
}

long proc_count_entries()
{
    std::lock_guard<std::mutex> g(gProcMutex);
    return static_cast<long>(proc_slots().size());
}

void proc_leak_report(std::string& out)
{
    std::lock_guard<std::mutex> g(gProcMutex);
    if (proc_slots().empty())
        return;
    std::string names;
    for (const auto& s : proc_slots())
        names += (names.empty() ? "" : ", ") + s->name;
    report_add(out, plural(static_cast<long>(proc_slots().size()), "proc entry", "proc entries") + " (" + names + ")");
}

// Only while no read runs (between tests).
void proc_reclaim()
{
    std::lock_guard<std::mutex> g(gProcMutex);
    for (proc_slot* s : proc_slots())
        delete s;
    proc_slots().clear();
}
