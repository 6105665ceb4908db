#pragma once

// Where programs that run with root rights come from.
//
// A system tool (ip, wg, kill, env, resolvconf, pkexec) is never looked up on the user's
// PATH: a folder of the user's early in PATH would run a program of the user's as root.
// It is taken from the fixed system folders (ROOT_TOOL_DIRS, in that order) and only when
// the file is owned by root and writable by nobody else, and so is its folder. Every
// program started with root rights (also one given by its absolute path, such as the
// tunnel programs of the tool folder or the root helper) passes the same check.
//
// Plain functions without state; safe on any thread. No Qt: the root helper links them.

#include <array>
#include <filesystem>
#include <string>

namespace corvan {

inline constexpr std::array<const char*, 4> ROOT_TOOL_DIRS = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// Empty when `path` may run as root; otherwise why not ("... is not owned by root").
// The path must be absolute and name an executable regular file (links are followed);
// the file and the folder it lies in must be owned by root and not writable by group or
// others.
std::string root_program_problem(const std::filesystem::path& path);

// Stricter, for the root helper, which runs a path between its check and the run: every
// folder the path passes through, every link on the way (where it lies and where it
// leads) and the file itself must be root's and writable by nobody else. No other user
// can then change what the path names after the check. Empty when so; otherwise why not.
std::string root_chain_problem(const std::filesystem::path& path);

// A system tool as the root helper accepts it: exactly "<one of ROOT_TOOL_DIRS>/<name>",
// passing root_chain_problem. Empty when so; otherwise why not.
std::string system_tool_problem(const std::filesystem::path& path, const std::string& name);

// The first usable `name` in ROOT_TOOL_DIRS (empty when there is none). `name` is a
// plain file name.
std::filesystem::path find_root_tool(const std::string& name);

// The program of a command that runs as root: a plain name is looked up with
// find_root_tool, an absolute path is checked. Throws std::runtime_error with the reason
// when there is no usable program.
std::filesystem::path root_program(const std::string& name_or_path);

}  // namespace corvan
