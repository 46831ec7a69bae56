// Writes of a buffer to its file meeting an allocation failure at each point
// in turn, with a long line held open for edits: the file always holds its
// old text or its new one, a write that failed leaves the buffer modified, a
// write that returned leaves the new text, and no descriptor or temporary
// file outlives the write. No room for another copy of the long line is
// needed to write it. A program of its own: it replaces operator new.
#include "buffer_manager.hh"
#include "buffer_model.hh"
#include "buffer_utils.hh"
#include "file.hh"
#include "file_contents.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

// The allocation that fails (counted from 0 since it was set), none when
// negative; and the size from which every allocation fails, none when 0.
long failing = -1;
long allocations = 0;
size_t failing_size = 0;

} // namespace

void* operator new(size_t size)
{
    if (failing >= 0 and allocations++ == failing) throw std::bad_alloc{};
    if (failing_size and size >= failing_size) throw std::bad_alloc{};
    if (void* ptr = malloc(size)) return ptr;
    throw std::bad_alloc{};
}

// Not inlined: the compiler would take the free of a pointer from operator
// new for a mismatch.
__attribute__((noinline)) void operator delete(void* ptr) noexcept
{
    free(ptr);
}
__attribute__((noinline)) void operator delete(void* ptr, size_t) noexcept
{
    free(ptr);
}

namespace
{

// The names in a directory ("." and ".." left out), sorted.
std::string entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* entry = readdir(d))
            if (std::string name = entry->d_name; name != "." and name != "..")
                names.push_back(name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string listed;
    for (auto& name : names) listed += name + "\n";
    return listed;
}

} // namespace

TEST(WriteExhaustion, EveryFailingAllocationLeavesAWholeTextAndNothingOpen)
{
    StringData::Registry registry;
    BufferManager manager;
    char dir_template[] = "/tmp/write_exhaustion.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string file = dir + "/f.txt";

    std::string long_line;
    for (int i = 0; long_line.size() < 300 * 1024; ++i)
        long_line += "field" + std::to_string(i) + ",";
    const std::string old_text = "first\n" + long_line + "\nlast\n";
    // Two edits in a row on the long line: it is held open for edits.
    std::string new_text = old_text;
    new_text.insert(6 + 10, "a");
    new_text.insert(6 + 20, "b");

    struct Method
    {
        const char* name;
        WriteMethod method;
        WriteFlags flags;
    };
    const Method methods[] = {
        {"overwrite", WriteMethod::Overwrite, WriteFlags::None},
        {"synced overwrite", WriteMethod::Overwrite, WriteFlags::Sync},
        {"replace", WriteMethod::Replace, WriteFlags::None},
    };
    for (const Method& m : methods)
    {
        SCOPED_TRACE(m.name);
        for (long point = 0;; ++point)
        {
            SCOPED_TRACE(point);
            std::ofstream{file, std::ios::binary | std::ios::trunc} << old_text;
            Buffer* buffer = open_file_buffer(file.c_str(), Buffer::Flags::None);
            buffer->insert({1, 10}, "a");
            buffer->insert({1, 20}, "b");
            const std::string descriptors_before = entries("/proc/self/fd");

            bool failed = false;
            failing = point;
            allocations = 0;
            try
            {
                write_buffer_to_file(*buffer, file.c_str(), m.method, m.flags);
            }
            catch (...)
            {
                failed = true;
            }
            const bool reached = allocations > point;
            failing = -1;

            const std::string text = file_contents(file);
            EXPECT_TRUE(text == old_text or text == new_text)
                << "the file holds " << text.size() << " bytes, neither text";
            if (failed)
                EXPECT_TRUE(buffer->is_modified());
            else
                EXPECT_EQ(text.size(), new_text.size()) << "a write that returned";
            EXPECT_EQ(entries("/proc/self/fd"), descriptors_before) << "descriptors left open";
            EXPECT_EQ(entries(dir), "f.txt\n") << "temporary files left";

            manager.delete_buffer(*buffer);
            manager.clear_buffer_trash();
            if (not reached or ::testing::Test::HasFailure()) break;
        }
    }

    // Memory for no large block: the open line is written from where it is.
    std::ofstream{file, std::ios::binary | std::ios::trunc} << old_text;
    Buffer* buffer = open_file_buffer(file.c_str(), Buffer::Flags::None);
    buffer->insert({1, 10}, "a");
    buffer->insert({1, 20}, "b");
    failing_size = long_line.size();
    bool failed = false;
    try
    {
        write_buffer_to_file(*buffer, file.c_str(), WriteMethod::Overwrite, WriteFlags::None);
    }
    catch (...)
    {
        failed = true;
    }
    failing_size = 0;
    EXPECT_FALSE(failed);
    EXPECT_TRUE(file_contents(file) == new_text);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}
