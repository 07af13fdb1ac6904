// A uniquely named shared-memory segment for one test, removed by the fixture even when the
// test fails.
#pragma once

#include <gtest/gtest.h>

#include <boost/interprocess/detail/os_thread_functions.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>

#include "vimora/smmanager.h"

namespace vimora_test {

inline std::string unique_segment_base(const char* what) {
    static std::atomic<int> counter{0};
    return std::string("test.") + what + "." +
           std::to_string(boost::interprocess::ipcdetail::get_current_process_id()) + "." +
           std::to_string(counter++);
}

// The names of every named object in the segment.
inline std::set<std::string> object_names(const vimora::SMSegment& segment) {
    std::set<std::string> names;
    for (auto it = segment.named_begin(); it != segment.named_end(); ++it)
        names.insert(std::string(it->name(), it->name_length()));
    return names;
}

// Removes a segment name when the test ends, however it ends.
struct SegmentRemover {
    std::string base;
    ~SegmentRemover() { vimora::remove_sm_segment(base); }
};

// Runs `child` in a forked process and returns its exit code: what it returns, 3 when it throws,
// -1 when the process did not exit.
inline int exit_code_in_child(const std::function<int()>& child) {
    const pid_t pid = fork();
    if (pid == -1) return -1;
    if (pid == 0) {
        int code = 3;
        try {
            code = child();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class SegmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = unique_segment_base("vimora");
        segment_ = vimora::create_sm_segment(base_, 1 << 20);
    }
    void TearDown() override {
        segment_.reset();
        vimora::remove_sm_segment(base_);
    }
    SMManager root(const std::string& prefix = "M") const { return SMManager(prefix, segment_); }

    std::string base_;
    std::shared_ptr<vimora::SMSegment> segment_;
};

}  // namespace vimora_test
