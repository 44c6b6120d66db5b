#ifndef KORVANE_API_ARGUMENTS_H
#define KORVANE_API_ARGUMENTS_H

// What the exports accept as arguments. A refused argument gets 0x920000 before the call
// touches the connection.

#include <cstdint>

namespace korvane::api {

// A caller's byte buffer with its length argument. Only the low 16 bits of a length count
// (they are what a telegram's length field carries), so a null buffer is acceptable exactly
// when they are 0: then no byte is read from it or written to it.
inline bool BufferUsable(const void* buffer, int32_t length) {
  return buffer != nullptr || (static_cast<uint32_t>(length) & 0xFFFFu) == 0;
}

// A buffer that receives a NUL-terminated text: the whole size counts and must leave room
// for the NUL.
inline bool TextBufferUsable(const char* buffer, int32_t size) { return buffer != nullptr && size > 0; }

// The arguments of the open functions that the library can act on: somewhere to put the
// handle, a host text, and a time-out that lets a reply be waited for (a negative one would
// end every reply wait at once, and wraps round to weeks in the connection's own waits).
inline bool OpenArgumentsUsable(const int32_t* handle_out, const char* host, int32_t timeout_ms) {
  return handle_out != nullptr && host != nullptr && timeout_ms >= 0;
}

}  // namespace korvane::api

#endif
