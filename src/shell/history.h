#pragma once
// The prompt history: every line the shell sends to the agent, in order,
// kept in memory for the life of the process. It is never written to disk and
// nothing in the program reads it back; it only records.

#include <string>
#include <vector>

namespace nimbrel::shell {

// Adds prompt at the end of the history. Safe from any thread: a process-wide
// mutex is held for the length of one append.
void Append(const std::string& prompt);

// A copy of the history, oldest first (for tests and diagnostics).
std::vector<std::string> Prompts();

}  // namespace nimbrel::shell
