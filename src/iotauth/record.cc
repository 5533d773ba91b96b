/*
 * Packs device identities into single memory blocks and frees each block once nothing refers to
 * it. Every record stores its distance back to the start of its chunk, so the last release of a
 * record finds the chunk without any outside table. Make gives a record a heap chunk to itself,
 * while an arena fills mapped chunks with many records and holds one count in each until it is
 * destroyed. Chunk counts are atomic, so records may be released on different threads, but Add
 * changes plain fields and needs one caller at a time.
 */
#include "iotauth/record.h"

#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "iotauth/pages.h"

namespace iotauth {

// A block of records: this header, then records one after the other, each
// 8-byte aligned.
struct RecordArena::Chunk {
  std::atomic<size_t> live{1};  // records in it still referenced, and 1 while an arena fills it
  Chunk* next = nullptr;        // the arena's next chunk
  size_t size = 0;              // bytes of the block
  size_t used = 0;              // bytes taken, this header included
  bool mapped = false;          // from MapHugeBlock, else from new
};

namespace {

using Chunk = RecordArena::Chunk;

// Rounded up so that the first record is 8-byte aligned and its offset divides by 8 without
// remainder.
constexpr size_t kHeader = (sizeof(Chunk) + 7) & ~size_t{7};
constexpr size_t kNarrowLimit = std::numeric_limits<uint16_t>::max();

size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

void freeChunk(Chunk* c) noexcept {
  // Both values live inside the block, so they are read before the header is destroyed.
  const size_t size = c->size;
  const bool mapped = c->mapped;
  c->~Chunk();
  if (mapped) {
    UnmapHugeBlock(c, size);
  } else {
    ::operator delete(c);
  }
}

Chunk* newChunk(size_t bytes, bool mapped) {
  void* block = mapped ? MapHugeBlock(bytes) : ::operator new(bytes);
  auto* c = new (block) Chunk;
  c->size = bytes;
  c->used = kHeader;
  c->mapped = mapped;
  return c;
}

size_t textsBytes(const iotauth::Device& d) {
  return d.Username.size() + d.SecretHex.size() + d.KeyHex.size() + d.DeviceIDHex.size() + d.IotTypeHex.size() +
         d.IdentityID.size() + d.Lifecycle.size() + d.UUIDHex.size();
}

}  // namespace

size_t DeviceRecord::bytesFor(const iotauth::Device& d) {
  const size_t texts = textsBytes(d);
  // The total decides the width because the last end offset equals it. With 150 bytes of text the
  // record takes 24 + 2 * 8 + 150 = 190 bytes, which an arena rounds up to 192.
  return sizeof(DeviceRecord) + (texts > kNarrowLimit ? 8 : 2) * kTexts + texts;
}

DeviceRecord* DeviceRecord::build(void* at, size_t chunkOffset, const iotauth::Device& d) {
  // Must keep the order of TextIndex, since the accessors find a text by its position alone.
  const std::array<const std::string*, kTexts> fields = {&d.Username,   &d.SecretHex,  &d.KeyHex,    &d.DeviceIDHex,
                                                         &d.IotTypeHex, &d.IdentityID, &d.Lifecycle, &d.UUIDHex};
  const bool wide = textsBytes(d) > kNarrowLimit;
  assert(chunkOffset % 8 == 0 && chunkOffset / 8 < (size_t{1} << (32 - kChunkShift)));
  auto* r = new (at) DeviceRecord;
  r->deviceID_ = d.DeviceID;
  r->credentialVersion_ = d.CredentialVersion;
  r->iotType_ = d.IotType;
  r->platform_ = d.Platform;
  // An enabled, narrow record at offset 192 stores 192 / 8 = 24 shifted left by 2, plus 1, giving
  // 97; died() turns that back into 192.
  r->bits_ =
      (d.Enabled ? kEnabledBit : 0) | (wide ? kWideBit : 0) | static_cast<uint32_t>(chunkOffset / 8) << kChunkShift;

  auto* ends = static_cast<unsigned char*>(at) + sizeof(DeviceRecord);
  const size_t width = wide ? 8 : 2;
  char* out = reinterpret_cast<char*>(ends + width * kTexts);
  size_t pos = 0;
  for (size_t i = 0; i < kTexts; ++i) {
    const std::string& f = *fields[i];
    std::memcpy(out + pos, f.data(), f.size());
    pos += f.size();
    if (wide) {
      const uint64_t e = pos;
      std::memcpy(ends + 8 * i, &e, sizeof e);
    } else {
      const auto e = static_cast<uint16_t>(pos);
      std::memcpy(ends + 2 * i, &e, sizeof e);
    }
  }
  return r;
}

DeviceRef DeviceRecord::Make(const iotauth::Device& d) {
  Chunk* c = newChunk(kHeader + bytesFor(d), /*mapped=*/false);
  // The chunk's one count is the record's: no arena holds it.
  DeviceRecord* r = build(reinterpret_cast<char*>(c) + kHeader, kHeader, d);
  c->used = c->size;
  // The count already starts at 1, so the pointer adopts that reference; adding another would keep
  // the record alive forever.
  return DeviceRef(r, /*add_ref=*/false);
}

void DeviceRecord::died() const noexcept {
  const size_t offset = static_cast<size_t>(bits_ >> kChunkShift) * 8;
  auto* c = reinterpret_cast<Chunk*>(const_cast<char*>(reinterpret_cast<const char*>(this)) - offset);
  if (c->live.fetch_sub(1, std::memory_order_acq_rel) == 1) freeChunk(c);
}

const DeviceRecord* RecordArena::Add(const iotauth::Device& d) {
  const size_t bytes = align8(DeviceRecord::bytesFor(d));
  Chunk* c = chunks_;
  if (c == nullptr || c->used + bytes > c->size) {
    // A 3 MiB record gets a 4 MiB chunk. If it is the arena's first, it becomes the one being
    // filled, and later records may use its remaining space.
    if (kHeader + bytes > kHugePageBytes) {
      // Too large to share a chunk: one of its own, kept behind the chunk
      // being filled.
      const size_t size = (kHeader + bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
      c = newChunk(size, /*mapped=*/true);
      if (chunks_ != nullptr) {
        c->next = chunks_->next;
        chunks_->next = c;
      } else {
        chunks_ = c;
      }
    } else {
      c = newChunk(kHugePageBytes, /*mapped=*/true);
      c->next = chunks_;
      chunks_ = c;
    }
  }
  DeviceRecord* r = DeviceRecord::build(reinterpret_cast<char*>(c) + c->used, c->used, d);
  c->used += bytes;
  // Relaxed is enough: the arena's own count keeps the chunk alive here.
  c->live.fetch_add(1, std::memory_order_relaxed);
  return r;
}

RecordArena::~RecordArena() {
  for (Chunk* c = chunks_; c != nullptr;) {
    Chunk* next = c->next;
    const auto* base = reinterpret_cast<const char*>(c);
    for (size_t at = kHeader; at < c->used;) {
      const auto* r = reinterpret_cast<const DeviceRecord*>(base + at);
      // Steps exactly as Add did, so both must round the same size.
      at += align8(r->Bytes());
      intrusive_ptr_release(r);  // the chunk stays: the arena still counts in it
    }
    if (c->live.fetch_sub(1, std::memory_order_acq_rel) == 1) freeChunk(c);
    c = next;
  }
}

iotauth::Device DeviceRecord::ToDevice() const {
  iotauth::Device d;
  d.IdentityID = IdentityID();
  d.DeviceID = deviceID_;
  d.DeviceIDHex = DeviceIDHex();
  d.IotType = iotType_;
  d.IotTypeHex = IotTypeHex();
  d.Username = Username();
  d.SecretHex = SecretHex();
  d.KeyHex = KeyHex();
  d.Lifecycle = Lifecycle();
  d.Platform = platform_;
  d.UUIDHex = UUIDHex();
  d.CredentialVersion = credentialVersion_;
  d.Enabled = Enabled();
  return d;
}

}  // namespace iotauth
