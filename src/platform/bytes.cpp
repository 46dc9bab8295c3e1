/*
 * Backs the buffers that hold secrets: zeroBytes is the one wiping primitive, and reset, wipe,
 * shrink and wipeText all go through it. A SecretBytes owns one heap block; moving hands the block
 * over and leaves the source empty, so a single owner wipes and frees it. New blocks get the
 * huge-page and no-dump advice before a secret is written to them.
 */
#include "platform/bytes.h"

#include <sodium.h>

#include <algorithm>
#include <new>
#include <utility>

#include "platform/memory.h"

namespace qorm2 {

void zeroBytes(MutableByteView bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::size_t size)
    : data_(size ? new std::uint8_t[size] : nullptr), size_(size), capacity_(size) {
  adviseHugePages(data_, size);
  adviseNoDump(data_, size);
  if (size) std::fill_n(data_, size, std::uint8_t{0});
}

SecretBytes::SecretBytes(ByteView copyFrom) : SecretBytes(copyFrom.size()) {
  if (!copyFrom.empty()) std::copy(copyFrom.begin(), copyFrom.end(), data_);
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // The block held so far is wiped and freed before its pointer is replaced; without the self-move
  // check, reset would destroy the very bytes being moved.
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { reset(); }

Result<SecretBytes> SecretBytes::tryAllocate(std::size_t size) {
  SecretBytes out;
  if (size == 0) return out;
  // Unlike the sizing constructor, this leaves the bytes uninitialised, so callers must write
  // before they read.
  out.data_ = new (std::nothrow) std::uint8_t[size];
  if (out.data_ == nullptr) return fail("cannot allocate " + std::to_string(size) + " bytes");
  out.size_ = out.capacity_ = size;
  adviseHugePages(out.data_, size);
  adviseNoDump(out.data_, size);
  return out;
}

void SecretBytes::shrink(std::size_t n) noexcept {
  if (n >= size_) return;
  zeroBytes({data_ + n, size_ - n});
  size_ = n;
}

void wipeText(std::string& text) noexcept {
  text.resize(text.capacity());  // never reallocates: the old bytes are all in view
  zeroBytes({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.clear();
}

void SecretBytes::wipe() noexcept { zeroBytes({data_, capacity_}); }

void SecretBytes::reset() noexcept {
  if (data_ != nullptr) {
    zeroBytes({data_, capacity_});
    delete[] data_;
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace qorm2
