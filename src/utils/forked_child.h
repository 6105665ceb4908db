#pragma once

// The end of a forked child that did not exec.

#include <sys/syscall.h>
#include <unistd.h>

namespace corvan {

// Ends the calling child of fork() at once with `code`. The child is a copy of a process
// with many threads and must run none of that process's exit work: a sanitizer's exit
// checks would take the parent's threads, copied into the child's bookkeeping but not
// into the child, for threads of its own that were never joined. The exit_group system
// call is what _exit makes, without the sanitizers' hook on _exit.
[[noreturn]] inline void end_forked_child(int code) noexcept {
    ::syscall(SYS_exit_group, code);
    __builtin_unreachable();
}

}  // namespace corvan
