// Shared pieces of the fuzz targets: the engine session every input runs
// in, and the framing that packs a table's three files into one input.
//
// Open-table input (all integers little-endian):
//
//   offset  size  content
//        0     1  flags: bit 0 shared open (else exclusive), bit 1 read-only,
//                 bits 2, 3, 4: the index / BLOB / data file is absent
//        1     4  n1, length of the data file bytes
//        5    n1  the data file (".dat")
//   5 + n1     4  n2, length of the index file bytes
//   9 + n1    n2  the index file (".idx")
//   9+n1+n2    …  the rest: the BLOB file (".blb")
//
// A length larger than what remains takes what remains, so every byte
// string is a valid input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/session.h"

namespace quillfuzz {

// The engine is started once per process and kept: each input runs in the
// same session, as every call of a long-running program does.
inline void EnsureEngine() {
  if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
}

inline constexpr std::uint8_t ofShared = 1;
inline constexpr std::uint8_t ofReadOnly = 2;
inline constexpr std::uint8_t ofNoIndex = 4;
inline constexpr std::uint8_t ofNoBlob = 8;
inline constexpr std::uint8_t ofNoData = 16;

struct TTableInput {
  std::uint8_t flags = 0;
  std::span<const std::uint8_t> data, index, blob;
};

inline TTableInput SplitTableInput(const std::uint8_t* bytes, std::size_t size) {
  TTableInput in;
  std::span<const std::uint8_t> rest(bytes, size);
  if (rest.empty()) return in;
  in.flags = rest[0];
  rest = rest.subspan(1);
  auto take = [&rest]() {
    std::size_t n = 0;
    if (rest.size() >= 4) {
      n = Dbbase::GetU32(rest.data());
      rest = rest.subspan(4);
    } else {
      rest = {};
    }
    n = n < rest.size() ? n : rest.size();
    auto part = rest.first(n);
    rest = rest.subspan(n);
    return part;
  };
  in.data = take();
  in.index = take();
  in.blob = rest;
  return in;
}

inline std::vector<std::uint8_t> PackTableInput(std::uint8_t flags, std::span<const std::uint8_t> data,
                                                std::span<const std::uint8_t> index,
                                                std::span<const std::uint8_t> blob) {
  std::vector<std::uint8_t> out(1 + 4 + data.size() + 4 + index.size() + blob.size());
  std::uint8_t* p = out.data();
  *p++ = flags;
  Dbbase::PutU32(p, static_cast<std::uint32_t>(data.size()));
  p += 4;
  for (auto b : data) *p++ = b;
  Dbbase::PutU32(p, static_cast<std::uint32_t>(index.size()));
  p += 4;
  for (auto b : index) *p++ = b;
  for (auto b : blob) *p++ = b;
  return out;
}

}  // namespace quillfuzz
