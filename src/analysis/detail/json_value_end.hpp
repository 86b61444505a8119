#pragma once
// Where an object or array ends in JSON text that was checked when the trace was decoded: the
// document rewrite splits the top level by it, and the value of "spans" is nearly all of a
// document. Two ways, for the test that holds them equal: a byte loop, and a scan of 64-byte blocks
// that finds strings, escapes and brackets with bit masks (as SIMD JSON parsers do), which has no
// branch per string and so no mispredicted one either; that branch is what the byte loop spends
// most of its time on.
//
// Both take `pos` at an opening '{' or '[' and give the position just past the bracket that closes
// it (any closing bracket closes any opening one: the text was checked), or npos when the text ends
// first or inside a string. Backslashes are expected only inside strings, as in any JSON text.

#include <cstddef>
#include <string_view>

namespace qb::analysis::detail {

[[nodiscard]] std::size_t container_end_by_bytes(std::string_view text, std::size_t pos);
// With 32-byte vectors where the CPU has AVX2 (half the comparisons per block), else 16-byte ones.
[[nodiscard]] std::size_t container_end_by_blocks(std::string_view text, std::size_t pos);
// The block scan with 16-byte vectors, which every x86-64 CPU has: what container_end_by_blocks
// runs without AVX2, here so that the test runs it on any machine.
[[nodiscard]] std::size_t container_end_by_narrow_blocks(std::string_view text, std::size_t pos);

}  // namespace qb::analysis::detail
