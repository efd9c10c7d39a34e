// The paths of NVMe namespaces under the kernel's native multipath, read from sysfs and judged.
#include "nvme_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "peer_text.h"
#include "probe.h"
#include "sysfs.h"

namespace {

// Longest attribute text shown in a listing line, in bytes.
constexpr size_t SHOWN_TEXT_LIMIT = 200;
constexpr size_t NAME_SIZE = 64;

// The controller states the kernel writes (drivers/nvme/host/core.c, nvme_sysfs_show_state; sysfs.c since
// 6.7) and why each but "live" carries no I/O. Any other text (the kernel's own "unknown state" among them)
// is judged as not usable too.
struct state_reason {
    const char* state;
    const char* reason;
};
const state_reason controller_reasons[] = {
    {"new", "controller not yet connected"},
    {"resetting", "controller resetting"},
    {"connecting", "controller reconnecting to the target"},
    {"deleting", "controller being removed"},
    {"deleting (no IO)", "controller being removed"},
    {"dead", "controller dead"},
};

// The ANA states (drivers/nvme/host/multipath.c, nvme_ana_state_names) a path without I/O shows; a value
// the kernel does not know shows as "invalid state".
const state_reason ana_reasons[] = {
    {"inaccessible", "ANA inaccessible: the namespace cannot be reached through this controller"},
    {"persistent-loss", "ANA persistent-loss: the namespace is lost for good through this controller"},
    {"change", "ANA change: the group is changing state, I/O waits"},
};

// Reads the digits at *text; false when there is none.
bool skip_digits(const char** text) {
    const char* start = *text;
    while (**text >= '0' && **text <= '9')
        ++*text;
    return *text != start;
}

// True when the entry is a directory, or a link to one (a controller in its subsystem's directory).
bool is_directory(int dir_fd, const dirent* entry) {
    if (entry->d_type == DT_DIR)
        return true;
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
        return false;
    struct stat status {};
    return fstatat(dir_fd, entry->d_name, &status, 0) == 0 && S_ISDIR(status.st_mode);
}

// A growing list of records.
template <typename T>
void append(T** items, size_t* count, size_t* capacity, const T& item) {
    if (*count == *capacity) {
        *capacity = *capacity == 0 ? 16 : *capacity * 2;
        *items = static_cast<T*>(resize_block(*items, *capacity * sizeof **items));
    }
    (*items)[(*count)++] = item;
}

struct reading {
    nvme_census* census;
    size_t path_capacity;
    size_t namespace_capacity;
};

// An attribute's first line; null when the file cannot be read or is empty.
char* attribute(const char* dir, const char* name) {
    return sysfs_first_line("%s/%s", dir, name);
}

void add_namespace(reading* read, const char* head) {
    nvme_namespace item{dup_string(head), 0, 0};
    append(&read->census->namespaces, &read->census->namespace_count, &read->namespace_capacity, item);
}

// Reads the paths a controller of a subsystem holds. A controller that went away while it was read holds none.
void read_controller(reading* read, const char* subsystem_dir, const char* controller) {
    char* dir = format_alloc("%s/%s", subsystem_dir, controller);
    DIR* handle = opendir(dir);
    if (handle == nullptr) {
        free(dir);
        return;
    }
    char* transport = attribute(dir, "transport");
    char* address = attribute(dir, "address");
    char* state = attribute(dir, "state");
    while (const dirent* entry = readdir(handle)) {
        char head[NAME_SIZE];
        if (!nvme_path_head(entry->d_name, head, sizeof head) || !is_directory(dirfd(handle), entry))
            continue;
        char* path_dir = format_alloc("%s/%s", dir, entry->d_name);
        nvme_path path{};
        path.name = dup_string(entry->d_name);
        path.head = dup_string(head);
        path.controller = dup_string(controller);
        path.transport = transport != nullptr ? dup_string(transport) : nullptr;
        path.address = address != nullptr ? dup_string(address) : nullptr;
        path.state = state != nullptr ? dup_string(state) : nullptr;
        // The kernel hides ana_state where the controller does not use ANA (and kernels before 4.19 have
        // none); a file that is there but yields no line is unreadable: an empty text, judged not usable.
        path.ana_state = attribute(path_dir, "ana_state");
        if (path.ana_state == nullptr && sysfs_path_exists("%s/ana_state", path_dir))
            path.ana_state = dup_string("");
        path.fault = nvme_path_fault(path.state, path.ana_state);
        append(&read->census->paths, &read->census->path_count, &read->path_capacity, path);
        free(path_dir);
    }
    closedir(handle);
    free(transport);
    free(address);
    free(state);
    free(dir);
}

// Reads a subsystem: its namespace heads and, through each controller, their paths.
void read_subsystem(reading* read, const char* class_dir, const char* subsystem) {
    char* dir = format_alloc("%s/%s", class_dir, subsystem);
    DIR* handle = opendir(dir);
    if (handle != nullptr) {
        while (const dirent* entry = readdir(handle)) {
            if (!is_directory(dirfd(handle), entry))
                continue;
            if (nvme_device_name(entry->d_name, false))
                add_namespace(read, entry->d_name);
            else if (nvme_device_name(entry->d_name, true))
                read_controller(read, dir, entry->d_name);
        }
        closedir(handle);
    }
    free(dir);
}

int compare_paths(const void* a, const void* b) {
    const auto* left = static_cast<const nvme_path*>(a);
    const auto* right = static_cast<const nvme_path*>(b);
    int order = strverscmp(left->head, right->head);
    return order != 0 ? order : strverscmp(left->name, right->name);
}

int compare_namespaces(const void* a, const void* b) {
    return strverscmp(static_cast<const nvme_namespace*>(a)->head, static_cast<const nvme_namespace*>(b)->head);
}

// Sorts both lists, gives every path's head a namespace (a kernel may show a path before its head) and counts
// each namespace's paths.
void count_namespaces(reading* read) {
    nvme_census* census = read->census;
    for (size_t i = 0; i < census->path_count; ++i)
        add_namespace(read, census->paths[i].head);
    if (census->path_count > 1)
        qsort(census->paths, census->path_count, sizeof *census->paths, compare_paths);
    if (census->namespace_count > 1)
        qsort(census->namespaces, census->namespace_count, sizeof *census->namespaces, compare_namespaces);
    size_t kept = 0;
    for (size_t i = 0; i < census->namespace_count; ++i) {
        if (kept > 0 && strcmp(census->namespaces[kept - 1].head, census->namespaces[i].head) == 0) {
            free(census->namespaces[i].head);
            continue;
        }
        census->namespaces[kept++] = census->namespaces[i];
    }
    census->namespace_count = kept;
    size_t next = 0;
    for (size_t i = 0; i < census->path_count; ++i) {
        const nvme_path& path = census->paths[i];
        while (strcmp(census->namespaces[next].head, path.head) != 0)
            ++next;
        census->namespaces[next].paths += 1;
        if (path.fault == nullptr) {
            census->namespaces[next].usable += 1;
            census->usable += 1;
        } else {
            census->faulty += 1;
        }
    }
    for (size_t i = 0; i < census->namespace_count; ++i) {
        if (census->weakest == nullptr || census->namespaces[i].usable < census->fewest_usable) {
            census->fewest_usable = census->namespaces[i].usable;
            census->weakest = census->namespaces[i].head;
        }
    }
}

// An outside text as a listing shows it: cleaned and cut, "-" where there is none.
char* shown(const char* text) {
    if (text == nullptr || *text == '\0')
        return dup_string("-");
    return peer_text_clean(text, strlen(text), SHOWN_TEXT_LIMIT);
}

}  // namespace

const char* nvme_path_fault(const char* controller_state, const char* ana_state) {
    if (controller_state == nullptr)
        return "controller state unreadable";
    if (strcmp(controller_state, "live") != 0) {
        for (const auto& known : controller_reasons)
            if (strcmp(controller_state, known.state) == 0)
                return known.reason;
        return "controller in a state the probe does not know";
    }
    if (ana_state == nullptr || strcmp(ana_state, "optimized") == 0 || strcmp(ana_state, "non-optimized") == 0)
        return nullptr;
    for (const auto& known : ana_reasons)
        if (strcmp(ana_state, known.state) == 0)
            return known.reason;
    return "ANA state unknown";
}

bool nvme_path_head(const char* path_name, char* head, size_t size) {
    if (strncmp(path_name, "nvme", 4) != 0)
        return false;
    const char* next = path_name + 4;
    const char* subsystem = next;
    if (!skip_digits(&next) || *next != 'c')
        return false;
    const size_t subsystem_length = static_cast<size_t>(next - subsystem);
    ++next;
    if (!skip_digits(&next) || *next != 'n')
        return false;
    const char* name_space = ++next;
    if (!skip_digits(&next) || *next != '\0')
        return false;
    const size_t namespace_length = static_cast<size_t>(next - name_space);
    if (4 + subsystem_length + 1 + namespace_length + 1 > size)
        return false;
    snprintf(head, size, "nvme%.*sn%.*s", static_cast<int>(subsystem_length), subsystem,
             static_cast<int>(namespace_length), name_space);
    return true;
}

bool nvme_device_name(const char* name, bool controller) {
    if (strncmp(name, "nvme", 4) != 0)
        return false;
    const char* next = name + 4;
    if (!skip_digits(&next))
        return false;
    if (controller)
        return *next == '\0';
    if (*next != 'n')
        return false;
    ++next;
    return skip_digits(&next) && *next == '\0';
}

int nvme_census_read(const char* class_dir, nvme_census* census) {
    memset(census, 0, sizeof *census);
    DIR* handle = opendir(class_dir);
    if (handle == nullptr)
        return errno == ENOENT ? 0 : errno;
    reading read{census, 0, 0};
    while (const dirent* entry = readdir(handle))
        if (entry->d_name[0] != '.' && is_directory(dirfd(handle), entry))
            read_subsystem(&read, class_dir, entry->d_name);
    closedir(handle);
    count_namespaces(&read);
    return 0;
}

void nvme_census_list(const nvme_census* census, FILE* listing) {
    size_t next = 0;
    for (size_t i = 0; i < census->namespace_count; ++i) {
        const nvme_namespace& name_space = census->namespaces[i];
        if (name_space.paths == 0)
            fprintf(listing, "%s: no path\n", name_space.head);
        for (; next < census->path_count && strcmp(census->paths[next].head, name_space.head) == 0; ++next) {
            const nvme_path& path = census->paths[next];
            char* transport = shown(path.transport);
            char* address = shown(path.address);
            char* state = shown(path.state);
            char* ana = shown(path.ana_state);
            fprintf(listing, "%s %s controller %s %s %s state %s ana %s\n", path.head, path.name, path.controller,
                    transport, address, state, ana);
            if (path.fault != nullptr)
                fprintf(listing, " \\ faulty path detected! (%s)\n", path.fault);
            free(transport);
            free(address);
            free(state);
            free(ana);
        }
    }
}

void nvme_census_free(nvme_census* census) {
    for (size_t i = 0; i < census->path_count; ++i) {
        nvme_path& path = census->paths[i];
        free(path.name);
        free(path.head);
        free(path.controller);
        free(path.transport);
        free(path.address);
        free(path.state);
        free(path.ana_state);
    }
    free(census->paths);
    for (size_t i = 0; i < census->namespace_count; ++i)
        free(census->namespaces[i].head);
    free(census->namespaces);
    memset(census, 0, sizeof *census);
}
