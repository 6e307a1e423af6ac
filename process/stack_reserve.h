// The stack the run may need, made real at start.
#pragma once

#include <cstddef>

namespace kelvo {

// Maps bytes of stack below the caller now. A stack grows only while the
// address space has room, and a run whose heap has taken the rest (a low
// address-space limit, many hosts) would otherwise end by a signal the
// first time signing reaches deeper; once mapped, the stack stays that
// large for the life of the process. Only the address space is taken: the
// pages become real as calls reach them. False when the address
// space cannot take it: the run then reports that memory ran out. Never
// asks for more than the stack's own limit allows.
bool reserveStack(std::size_t bytes);

// The deepest run (signing with 40,000 hosts) with room to spare.
inline constexpr std::size_t kStackReserve = 1024 * 1024;

}  // namespace kelvo
