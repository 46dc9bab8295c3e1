// Writes the test vectors of docs/FORMAT.md into a folder (docs/vectors):
//
//   cmake --build build/release --target make_format_vectors
//   build/release/tests/make_format_vectors docs/vectors
//
// Every "random" value is drawn from SHA-256 of a fixed label, so a second run
// writes the same bytes. The files are made with the reference writer in
// reference.cpp (the document's rules), never with the program's own code.
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

#include "crypto/mlkem1024.h"
#include "format/reference.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/x25519.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

using namespace qorm2;
using namespace qorm2::formatref;

namespace {

// Every metadata record here takes this fixed time as its ts; reading the clock instead would
// change the sealed bytes on each run.
constexpr std::int64_t vectorTime = 1767225600;  // 2026-01-01 00:00:00 UTC

// det gives n reproducible bytes for a label.
Bytes det(const std::string& label, std::size_t n) {
  // SHA-256 is run in counter mode: block i hashes the prefix, the label and i, and the 32-byte
  // blocks are joined. For n = 40 two blocks give 64 bytes, of which the first 40 are kept. The
  // label alone separates values, so two calls with one label agree on their common length;
  // "master key" is reused that way for containers, streams and shares.
  Bytes out;
  for (std::uint32_t counter = 0; out.size() < n; ++counter) {
    const auto block = sha256(asBytes("qorm2 format vectors|" + label + "|" + std::to_string(counter)));
    out.insert(out.end(), block.begin(), block.end());
  }
  // The loop overshoots unless n is a multiple of 32, so the tail of the last block is cut here.
  out.resize(n);
  return out;
}

// Because 31 is odd, any 256 consecutive bytes hold every byte value once. The sequence starts 7,
// 38, 69, reaches 255 at i = 8 and wraps to 30 at i = 9.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + 7) % 256);
  return out;
}

// A vector is written as a JSON object through a small builder.
struct Entry {
  // The values are kept as deferred writes because they differ in type. The vector's order becomes
  // the member order in the JSON file, and streamVectors relies on it when it pops the last field.
  // The lambdas capture copies, so an entry may outlive the data it was built from.
  std::vector<std::pair<std::string, std::function<void(json::Writer&)>>> fields;
  // The entry itself is returned, so that calls can be chained in the order the members should
  // appear.
  Entry& text(const std::string& k, const std::string& v) {
    fields.push_back({k, [v](json::Writer& w) { w.string(v); }});
    return *this;
  }
  // The view is encoded during the call, so it need not stay valid until the file is written.
  Entry& bytes(const std::string& k, ByteView v) { return text(k, b64(v)); }
  Entry& number(const std::string& k, std::int64_t v) {
    fields.push_back({k, [v](json::Writer& w) { w.integer(v); }});
    return *this;
  }
  // The whole array is captured as one field and written in one go, which lets writeFile treat it
  // like a single value.
  Entry& list(const std::string& k, const std::vector<std::string>& v) {
    fields.push_back({k, [v](json::Writer& w) {
                        w.beginArray();
                        for (const auto& s : v) w.string(s);
                        w.endArray();
                      }});
    return *this;
  }
};

// The JSON text is built completely in memory before the file is opened. The folder must already
// exist, since an ofstream creates files but not folders.
void writeFile(const std::string& dir, const std::string& name, const std::string& title,
               const std::string& notes, const std::vector<Entry>& entries) {
  std::string out;
  json::Writer w(out, 2);
  w.beginObject();
  w.key("title");
  w.string(title);
  w.key("notes");
  w.string(notes);
  w.key("generator");
  w.string("tests/format/make_vectors.cpp (see docs/FORMAT.md, \"Test vectors\")");
  w.key("vectors");
  w.beginArray();
  for (const Entry& e : entries) {
    w.beginObject();
    for (const auto& [k, f] : e.fields) {
      w.key(k);
      // The closure must write exactly one value, or one whole array, because the writer has just
      // been given the key for it.
      f(w);
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
  out += '\n';
  // Binary mode keeps line ends as written, so the bytes do not depend on the platform. The
  // temporary stream is closed at the end of this statement, before the message is printed.
  std::ofstream(dir + "/" + name, std::ios::binary) << out;
  std::cout << "wrote " << dir << "/" << name << " (" << entries.size() << " vectors)\n";
}

// ---- containers ------------------------------------------------------------------------

struct ContainerCase {
  std::string name, description;
  // This holds inputs only; containerEntry works out the subkey, associated data and file text
  // from it.
  ContainerInput in;
  std::string passphrase;  // empty: master key
};

ContainerCase containerCase(const std::string& name, const std::string& description, Bytes plaintext,
                            Meta meta, std::int64_t bucket, bool fips, const std::string& passphrase = "") {
  // The case name is the label for the salt, nonce and padding, so cases with different names draw
  // different values. The padding has to be drawn last, since its length depends on the finished
  // metadata and plaintext.
  ContainerCase c{name, description, {}, passphrase};
  c.in.plaintext = std::move(plaintext);
  c.in.meta = std::move(meta);
  // The caller's origSize is overwritten, which is why the cases below pass 0. The size is read
  // from c.in because the parameter has already been moved from, and it must be set before the
  // padding is measured, as its digits are part of the inner JSON.
  c.in.meta.origSize = static_cast<std::int64_t>(c.in.plaintext.size());
  c.in.bucket = bucket;
  c.in.fips = fips;
  c.in.salt = det(name + "/salt", 16);
  // AES-GCM takes 12 bytes here and XChaCha20 takes 24; makeContainer throws on any other length.
  c.in.nonce = det(name + "/nonce", fips ? 12 : 24);
  if (passphrase.empty()) {
    c.in.masterKey = det("master key", 32);
  } else {
    const Bytes kdfSalt = det(name + "/kdf salt", 16);
    // A non-empty KDF salt is also the sign by which makeContainer writes the Argon2id header
    // fields.
    c.in.kdfSaltB64 = b64(kdfSalt);
    // Two passes and 65536 KiB must agree with the constants makeContainer writes into the header:
    // 65536 * 1024 = 67108864 bytes. With other costs here, a reader following the header would
    // derive a different key.
    auto key = argon2id(asBytes(passphrase), kdfSalt, 2, 65536);
    if (!key) throw std::runtime_error(key.error().message);
    c.in.masterKey.assign(key->view().begin(), key->view().end());
  }
  // makeContainer refuses padding of any other length. For the first case the inner JSON is 146
  // bytes; with the 4-byte prefix that is 150, so 106 bytes fill the bucket of 256.
  c.in.padding = det(name + "/padding", paddingLength(innerJsonOf(c.in.meta, c.in.plaintext).size(), bucket));
  return c;
}

// The container is made once, and its inputs are listed beside the intermediate values, so someone
// checking another implementation can find the first step that differs.
Entry containerEntry(const ContainerCase& c) {
  const ContainerParts p = makeContainer(c.in);
  Entry e;
  e.text("name", c.name).text("description", c.description);
  // In a passphrase case masterKey holds the Argon2id output, so it is published under a different
  // name together with the passphrase and salt that lead to it.
  if (c.passphrase.empty()) {
    e.bytes("master_key_b64", c.in.masterKey);
  } else {
    e.text("passphrase", c.passphrase)
        .bytes("kdf_salt_b64", unb64(c.in.kdfSaltB64))
        .bytes("argon2id_key_b64", c.in.masterKey);
  }
  e.bytes("plaintext_b64", c.in.plaintext)
      .text("filename", c.in.meta.filename)
      .text("mime", c.in.meta.mime)
      .number("ts", c.in.meta.ts)
      .number("bucket", c.in.bucket)
      .text("cipher", c.in.fips ? "AES-256-GCM-FIPS" : "XChaCha20-Poly1305-IETF")
      .bytes("salt_b64", c.in.salt)
      .bytes("nonce_b64", c.in.nonce)
      .bytes("padding_b64", c.in.padding)
      .text("inner_json", p.innerJson)
      .bytes("subkey_b64", p.subkey)
      .text("aad", p.aad)
      .text("file", p.text);
  return e;
}

// replaced re-lays a container's members with one value (JSON text) changed.
std::string replaced(const Members& members, const std::string& key, const std::string& raw) {
  // Work on a copy, because the same member list is the starting point for one failure after
  // another.
  Members copy = members;
  for (auto& [k, v] : copy) {
    // The value is raw JSON text, so a string has to arrive with its quotes. A key that is not in
    // the list changes nothing, and no dependent member is recomputed: a new salt leaves the old
    // aad in place.
    if (k == key) v = raw;
  }
  // These are the indents makeContainer uses, so the result differs from the valid file in the
  // chosen value alone.
  return objectText(copy, "    ", "");
}

// The error text is the exact message expected from a reader. The key is listed even where the
// damage is found before any key is used.
Entry failure(const std::string& name, const std::string& damage, ByteView key, const std::string& file,
              const std::string& error) {
  Entry e;
  e.text("name", name)
      .text("description", damage)
      .bytes("master_key_b64", key)
      .text("file", file)
      .text("expect_error", error);
  return e;
}

// The valid vectors come first, then failures derived from cases[0]. The failures follow the order
// of the checks in openContainer: record fields, salt, cipher, header, authentication, and last
// the framing inside the sealed payload.
std::vector<Entry> containerVectors() {
  // The 0 is filled in by containerCase with the real plaintext size.
  const Meta report{"report.txt", "text/plain; charset=utf-8", 0, vectorTime};
  const Bytes reportText = bytesOf("Quarterly numbers: 42\n");
  std::vector<ContainerCase> cases{
      containerCase("xchacha20-master-key", "XChaCha20 mode, master key, bucket 256", reportText, report, 256,
                    false),
      containerCase("fips-master-key", "FIPS mode (AES-256-GCM, HKDF-SHA384), master key, bucket 256",
                    reportText, report, 256, true),
      containerCase("xchacha20-passphrase", "XChaCha20 mode, Argon2id passphrase key (t = 2, 64 MiB, 1 lane)",
                    reportText, report, 256, false, "correct horse battery staple"),
      containerCase("fips-passphrase", "FIPS mode with a passphrase: \"kdf\" is ARGON2ID13+HKDF-SHA384",
                    reportText, report, 256, true, "correct horse battery staple"),
      containerCase("empty-file", "an empty file; a bucket of 0 acts as 256", {},
                    {"empty", "text/plain; charset=utf-8", 0, vectorTime}, 0, false),
      containerCase("escaped-filename-binary",
                    "a file name with characters the writer escapes, 256 bytes of binary data, bucket 1000",
                    pattern(256),
                    {"Q3 <draft> & notes \xE2\x80\x94 \xC3\xA9\xE2\x80\xA8.bin", "application/octet-stream",
                     0, vectorTime},
                    1000, false),
  };
  std::vector<Entry> out;
  for (const ContainerCase& c : cases) out.push_back(containerEntry(c));

  // Failures, made from the first vector.
  const ContainerCase& base = cases[0];
  // Making the container again gives the same bytes as the first vector, since every input, nonce
  // included, is fixed.
  const ContainerParts p = makeContainer(base.in);
  const Bytes& key = base.in.masterKey;
  const std::string header = "invalid QORM2 header or nonce";
  out.push_back(failure("format-letter-case", "\"format\" is \"qorm2\"", key,
                        replaced(p.members, "format", "\"qorm2\""), "not a valid QORM2 v2 container"));
  out.push_back(failure("version-3", "\"version\" is 3", key, replaced(p.members, "version", "3"),
                        "not a valid QORM2 v2 container"));
  // The old aad no longer fits this salt either, but the salt length is checked earlier, so that
  // is the message expected.
  out.push_back(failure("salt-15-bytes", "\"salt_b64\" decodes to 15 bytes", key,
                        replaced(p.members, "salt_b64", jsonString(b64(det("short salt", 15)))),
                        "invalid QORM2 salt length"));
  // Member names are matched without regard to case, but the cipher's value is compared exactly,
  // and the message repeats the value found.
  out.push_back(failure("cipher-letter-case", "\"cipher\" in lower case", key,
                        replaced(p.members, "cipher", "\"xchacha20-poly1305-ietf\""),
                        "unsupported QORM2 cipher: xchacha20-poly1305-ietf"));
  // The aad ends in the base64 of a 16-byte salt, so its last character is '=' and becomes 'A'.
  // The test for 'A' makes sure the character changes whatever it was. The reader compares the aad
  // with the one it builds itself, so this ends as a header error before any decryption.
  std::string aad = p.aad;
  aad.back() = aad.back() == 'A' ? 'B' : 'A';
  out.push_back(failure("aad-changed", "the last character of \"aad\" changed", key,
                        replaced(p.members, "aad", jsonString(aad)), header));
  // The first 23 of the real 24 bytes are kept, so the length is the sole fault of this nonce.
  out.push_back(failure("nonce-23-bytes", "\"nonce_b64\" decodes to 23 bytes", key,
                        replaced(p.members, "nonce_b64", jsonString(b64(ByteView(base.in.nonce).first(23)))),
                        header));
  // The claimed cipher selects both the expected aad prefix and a nonce length of 12, so two
  // conditions fail at once, and the message names the FIPS mode.
  out.push_back(failure("fips-cipher-on-xchacha20", "\"cipher\" changed to AES-256-GCM-FIPS", key,
                        replaced(p.members, "cipher", "\"AES-256-GCM-FIPS\""),
                        "invalid QORM2-FIPS header or nonce"));
  // makeContainer adds ciphertext_b64 last, so back() is that member. Its raw value is a quoted
  // string, and base64 has no characters that jsonString escapes, so dropping the two quotes is
  // enough to decode it.
  Bytes sealed = unb64(p.members.back().second.substr(1, p.members.back().second.size() - 2));
  // Byte 10 lies in the 256-byte body, well before the 16-byte tag at the end, and XOR with 1 is
  // certain to change it.
  sealed[10] ^= 0x01;
  const std::string tampered = replaced(p.members, "ciphertext_b64", jsonString(b64(sealed)));
  const std::string authFailed = "authentication failed: invalid key, passphrase, or tampered ciphertext";
  out.push_back(
      failure("ciphertext-bit-flipped", "one bit of the ciphertext flipped", key, tampered, authFailed));
  // The file is left whole and the key listed with it is changed instead.
  out.push_back(failure("wrong-master-key", "the first vector's file under another master key",
                        det("other key", 32), p.text, authFailed));
  // Payloads that only a writer holding the key can make.
  auto malformed = [&](const std::string& name, const std::string& description, Bytes framed,
                       const std::string& error) {
    // Only the framed payload is replaced; salt, nonce and key stay, and makeContainer computes a
    // matching tag. The reader therefore gets past authentication and reaches the framing checks.
    ContainerInput in = base.in;
    in.framedOverride = std::move(framed);
    out.push_back(failure(name, description, key, makeContainer(in).text, error));
  };
  // Three bytes cannot hold the 4-byte length prefix.
  malformed("payload-3-bytes", "an authentic framed payload of 3 bytes", {1, 2, 3}, "corrupt framed payload");
  // The filler is irrelevant here, as the prefix is rejected before the bytes after it are looked
  // at.
  Bytes zeroPrefix(256, 0x20);
  zeroPrefix[0] = zeroPrefix[1] = zeroPrefix[2] = zeroPrefix[3] = 0;
  malformed("inner-length-zero", "an authentic payload whose length prefix is 0", zeroPrefix,
            "invalid inner length prefix");
  Bytes longPrefix(256, 0x20);
  // The prefix is big-endian, so 00 00 01 00 is 256. With its own 4 bytes that needs 260 of the
  // 256 present; 252 is the largest length that would fit.
  longPrefix[0] = 0, longPrefix[1] = 0, longPrefix[2] = 0x01, longPrefix[3] = 0x00;
  malformed("inner-length-past-end", "an authentic 256-byte payload whose length prefix is 256", longPrefix,
            "invalid inner length prefix");
  return out;
}

// ---- streams -----------------------------------------------------------------------------

StreamInput streamInput(const std::string& name, Bytes plaintext, const std::string& filename,
                        std::uint32_t chunk, std::uint32_t frameBytes = 0) {
  StreamInput in;
  // This is the same key as in the container vectors; the stream key derivation uses its own info
  // string, so the derived keys have separate inputs.
  in.masterKey = det("master key", 32);
  in.plaintext = std::move(plaintext);
  // The size is read from in.plaintext because the parameter was moved from on the line before.
  in.meta = {filename, "application/octet-stream", static_cast<std::int64_t>(in.plaintext.size()),
             vectorTime};
  in.chunkSize = chunk;
  // With 0, makeStream cuts frames at chunkSize; another value changes the frames but not the
  // chunk size written in the header.
  in.frameBytes = frameBytes;
  // makeStream insists on 32 bytes of salt and 16 of nonce prefix. Both labels contain the name,
  // so calling this again with the same arguments rebuilds the same file.
  in.fileSalt = det(name + "/file salt", 32);
  in.noncePrefix = det(name + "/nonce prefix", 16);
  return in;
}

// The listing gives the frame size really used, so a frameBytes of 0 is shown as the chunk size.
// chunk_aads has one string per frame, in file order.
Entry streamEntry(const std::string& name, const std::string& description, const StreamInput& in) {
  const StreamParts p = makeStream(in);
  Entry e;
  e.text("name", name)
      .text("description", description)
      .bytes("master_key_b64", in.masterKey)
      .bytes("plaintext_b64", in.plaintext)
      .text("filename", in.meta.filename)
      .number("ts", in.meta.ts)
      .number("chunk_size", in.chunkSize)
      .number("frame_bytes", in.frameBytes != 0 ? in.frameBytes : in.chunkSize)
      .bytes("file_salt_b64", in.fileSalt)
      .bytes("nonce_prefix_b64", in.noncePrefix)
      .bytes("stream_key_b64", p.streamKey)
      .text("meta_json", p.metaJson)
      .text("meta_aad", p.metaAad)
      .list("chunk_aads", p.chunkAads)
      .bytes("file_b64", p.file);
  return e;
}

// This is the counterpart of failure for binary files. The error must stay the last field, since
// one caller pops it and puts the expected plaintext there.
Entry streamFailure(const std::string& name, const std::string& damage, ByteView key, ByteView file,
                    const std::string& error) {
  Entry e;
  e.text("name", name)
      .text("description", damage)
      .bytes("master_key_b64", key)
      .bytes("file_b64", file)
      .text("expect_error", error);
  return e;
}

std::vector<Entry> streamVectors() {
  std::vector<Entry> out;
  // The 14 bytes fit in one chunk, so the frame is final at once and its length field is 14 + 16 =
  // 30.
  out.push_back(streamEntry("one-frame", "a short file in one final frame",
                            streamInput("one-frame", bytesOf("hello, stream\n"), "hello.txt", 1048576)));
  out.push_back(streamEntry("empty", "an empty file: one final frame of 16 bytes (the tag alone)",
                            streamInput("empty", {}, "empty.bin", 65536)));
  // The full frame is sealed to 65552 bytes with flag 0, and the last byte to 17 bytes with flag
  // 1.
  out.push_back(streamEntry("two-frames", "65537 bytes at the smallest chunk size: a full frame, then 1 byte",
                            streamInput("two-frames", pattern(65537), "data.bin", 65536)));
  // The header says 65536 while the frames hold 4 bytes at most. The input is kept in a variable
  // because the swapped-frames failure at the end needs the same file.
  const StreamInput shortIn = streamInput("short-frames", bytesOf("abcdefghij"), "short.txt", 65536, 4);
  out.push_back(streamEntry(
      "short-frames",
      "frames of 4, 4 and 2 bytes: readers check neither frame lengths nor the chunk-size field", shortIn));

  // Same arguments as the first vector, so the failures are edits of a file that is itself listed
  // as valid.
  const StreamInput base = streamInput("one-frame", bytesOf("hello, stream\n"), "hello.txt", 1048576);
  const Bytes file = makeStream(base).file;
  const Bytes& key = base.masterKey;
  // m is the offset of the first frame: the 64-byte fixed header plus the big-endian metadata
  // length at bytes 60 to 63. Here the metadata is 89 bytes of JSON and a 16-byte tag, so m = 64 +
  // 105 = 169.
  const std::size_t m = 64 + ((std::size_t{file[60]} << 24) | (std::size_t{file[61]} << 16) |
                              (std::size_t{file[62]} << 8) | file[63]);
  auto edited = [&](std::function<void(Bytes&)> edit) {
    // Each edit starts from the intact file, so damage does not add up from one vector to the
    // next.
    Bytes copy = file;
    edit(copy);
    return copy;
  };
  auto cut = [&](std::size_t n) {
    // n must not exceed the file size, which is 204 bytes here: 169 up to the frame, 5 of frame
    // header and 30 sealed.
    return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
  };
  out.push_back(
      streamFailure("short-header", "the first 10 bytes only", key, cut(10), "invalid QORM2-STREAM header"));
  out.push_back(streamFailure("bad-magic", "the version byte of the magic is 1", key,
                              edited([](Bytes& f) { f[7] = 1; }), "bad QORM2-STREAM magic"));
  // 15 is one less than the tag alone needs.
  out.push_back(streamFailure("meta-length-15", "metadata length 15", key,
                              edited([](Bytes& f) { f[60] = f[61] = f[62] = 0, f[63] = 15; }),
                              "invalid metadata length"));
  // 00 10 00 01 is 1048577, one above the limit. The limit is tested before the length is compared
  // with the bytes left, so the file does not have to be that long.
  out.push_back(streamFailure("meta-length-1048577", "metadata length 1048577", key,
                              edited([](Bytes& f) { f[60] = 0, f[61] = 0x10, f[62] = 0, f[63] = 1; }),
                              "invalid metadata length"));
  // The length field still promises 105 bytes, but one is left after the header.
  out.push_back(streamFailure("metadata-cut", "the file ends one byte into the metadata", key, cut(65),
                              "truncated metadata"));
  // The metadata is the first thing opened under the stream key, so a wrong key shows there and
  // not at a frame.
  out.push_back(streamFailure("wrong-master-key", "another master key", det("other key", 32), file,
                              "metadata authentication failed"));
  // Byte 56 is the top byte of the field, turning 0x00100000 into 0x7F100000. The field is in none
  // of the associated data, so no tag depends on it.
  Entry unread =
      streamFailure("chunk-size-field-changed", "the chunk-size field changed: readers do not read it", key,
                    edited([](Bytes& f) { f[56] = 0x7F; }), "");
  // The empty expect_error was added last; it is dropped so that the entry can state the expected
  // plaintext instead.
  unread.fields.pop_back();
  out.push_back(unread.bytes("expect_plaintext_b64", base.plaintext));
  out.push_back(streamFailure("final-frame-removed", "the file ends after the metadata", key, cut(m),
                              "missing final stream sentinel (truncated stream)"));
  // A frame header is 5 bytes, one for the flag and four for the length, so 3 bytes are too few.
  out.push_back(streamFailure("frame-header-cut", "the file ends 3 bytes into the frame header", key,
                              cut(m + 3), "truncated chunk frame header"));
  // The flag is checked as plain framing before the frame is decrypted, hence this message and not
  // a tag error.
  out.push_back(streamFailure("frame-flag-2", "final flag 2", key, edited([&](Bytes& f) { f[m] = 2; }),
                              "corrupt chunk frame"));
  out.push_back(streamFailure("frame-length-15", "frame length 15", key,
                              edited([&](Bytes& f) { f[m + 1] = f[m + 2] = f[m + 3] = 0, f[m + 4] = 15; }),
                              "corrupt chunk frame"));
  out.push_back(streamFailure("frame-length-16777281", "frame length 16777281", key, edited([&](Bytes& f) {
                                // 0x01000041 is 16777281, one above the reader's limit of 16777216
                                // + 64.
                                f[m + 1] = 1, f[m + 2] = 0, f[m + 3] = 0, f[m + 4] = 0x41;
                              }),
                              "corrupt chunk frame"));
  // The length field says 30 and 29 bytes remain.
  out.push_back(streamFailure("frame-payload-cut", "the file ends inside the frame's ciphertext", key,
                              cut(file.size() - 1), "truncated chunk payload"));
  // The flag is part of the frame's associated data, so the reader builds "|0|" where the writer
  // sealed "|1|", and the tag no longer matches.
  out.push_back(streamFailure("final-flag-cleared", "the final frame's flag set to 0", key,
                              edited([&](Bytes& f) { f[m] = 0; }), "chunk authentication tag failed"));
  out.push_back(streamFailure("trailing-byte", "one byte after the final frame", key,
                              edited([](Bytes& f) { f.push_back(0); }),
                              "unexpected trailing bytes after final chunk"));
  // Frames 0 and 1 of the short-frame stream swapped (both hold 4 bytes).
  Bytes swapped = makeStream(shortIn).file;
  // One byte is enough for this file: its metadata is 105 bytes with the tag, so bytes 60 to 62
  // are zero.
  const std::size_t sm = 64 + swapped[63];
  // Frame header, plaintext and tag come to 25 bytes.
  const std::size_t frame = 5 + 4 + 16;
  // Bytes 169 to 193 change places with 194 to 218. Both frames have flag 0 and the same length,
  // so the framing stays well formed. What fails is the tag: the reader opens the moved frame as
  // index 0, and the index is in both the nonce and the associated data.
  std::swap_ranges(swapped.begin() + static_cast<std::ptrdiff_t>(sm),
                   swapped.begin() + static_cast<std::ptrdiff_t>(sm + frame),
                   swapped.begin() + static_cast<std::ptrdiff_t>(sm + frame));
  out.push_back(streamFailure("frames-swapped", "the first two frames of the short-frame stream swapped", key,
                              swapped, "chunk authentication tag failed"));
  return out;
}

// ---- hybrid key files and bundles --------------------------------------------------------------

struct KeyPair {
  Bytes xSec, xPub, mlSec, mlPub;
  // The two ML-KEM seeds are kept beside the keys because the key-pair vector publishes them.
  std::array<std::uint8_t, 32> d{}, z{};
};

// Everything follows from the label, so calling this twice with "alice" gives the same pair, and
// "bob" gives an unrelated one.
KeyPair keyPair(const std::string& label) {
  KeyPair k;
  k.xSec = det(label + "/x25519 secret", 32);
  auto pub = x25519Base(k.xSec);
  if (!pub) throw std::runtime_error(pub.error().message);
  k.xPub = *pub;
  const Bytes d = det(label + "/ml-kem d", 32), z = det(label + "/ml-kem z", 32);
  std::copy(d.begin(), d.end(), k.d.begin());
  std::copy(z.begin(), z.end(), k.z.begin());
  // The buffers must have their final size before the fixed-extent spans below are made over them.
  k.mlPub.resize(crypto::mlkem1024PublicKeyBytes);
  k.mlSec.resize(crypto::mlkem1024PrivateKeyBytes);
  crypto::mlkem1024KeyGenInternal(k.d, k.z, std::span<std::uint8_t, crypto::mlkem1024PublicKeyBytes>(k.mlPub),
                                  std::span<std::uint8_t, crypto::mlkem1024PrivateKeyBytes>(k.mlSec));
  return k;
}

// keyFileText takes a map, so the members come out in name order and not as listed here:
// mlkem1024_pub_b64, suite, x25519_pub_b64.
std::string publicKeyFile(const KeyPair& k) {
  return keyFileText({{"suite", "NSA-CNSA-2.0-HYBRID"},
                      {"x25519_pub_b64", b64(k.xPub)},
                      {"mlkem1024_pub_b64", b64(k.mlPub)}});
}
// bundleKey looks for these two secret names exactly, including letter case.
std::string secretKeyFile(const KeyPair& k) {
  return keyFileText({{"suite", "NSA-CNSA-2.0-HYBRID"},
                      {"x25519_sec_b64", b64(k.xSec)},
                      {"mlkem1024_sec_b64", b64(k.mlSec)}});
}

// This plays the sender's part with fixed values for what is normally random: the ephemeral X25519
// secret and the ML-KEM message m. Both shared secrets go through hybridKey, and the result seals
// an ordinary container that is then nested in the bundle.
std::vector<Entry> hybridVectors() {
  const KeyPair alice = keyPair("alice");
  const Bytes ephSec = det("bundle/ephemeral x25519 secret", 32);
  const Bytes m = det("bundle/ml-kem m", 32);
  auto ephPub = x25519Base(ephSec);
  auto ssECDH = x25519(ephSec, alice.xPub);
  if (!ephPub || !ssECDH) throw std::runtime_error("x25519");
  crypto::MlKem1024PublicKey ek;
  if (!crypto::mlkem1024ParsePublicKey(ek, alice.mlPub)) throw std::runtime_error("ml-kem public key");
  Bytes ct(crypto::mlkem1024CiphertextBytes);
  std::array<std::uint8_t, 32> ssPQ{}, mArr{};
  std::copy(m.begin(), m.end(), mArr.begin());
  // The internal form takes m from the caller, which makes the ciphertext and shared secret
  // repeatable.
  crypto::mlkem1024EncapsInternal(ek, mArr, std::span<std::uint8_t, crypto::mlkem1024CiphertextBytes>(ct),
                                  ssPQ);
  // The order of the parts is part of the format; bundleKey passes the same order on the receiving
  // side.
  const Bytes key = hybridKey(ssPQ, *ssECDH, *ephPub, alice.xPub, ct);

  ContainerCase c = containerCase("bundle", "", bytesOf("for Alice's eyes only\n"),
                                  {"letter.txt", "text/plain; charset=utf-8", 0, vectorTime}, 4096, false);
  // This replaces the fixed master key set by containerCase. The padding stays valid, as its
  // length depends on the inner JSON and the bucket, not on the key.
  c.in.masterKey = key;
  const ContainerParts container = makeContainer(c.in);
  // The member list is passed and not the finished text, since a nested container is laid out with
  // another closing indent.
  const std::string bundle = bundleText(*ephPub, ct, container.members);

  std::vector<Entry> out;
  Entry pair;
  pair.text("name", "key-pair")
      .text("description",
            "a hybrid key pair: X25519 secret as drawn, ML-KEM-1024 from the seeds d and z (FIPS 203 "
            "KeyGen_internal)")
      .bytes("x25519_sec_b64", alice.xSec)
      .bytes("mlkem1024_d_b64", alice.d)
      .bytes("mlkem1024_z_b64", alice.z)
      .text("public_key_file", publicKeyFile(alice))
      .text("secret_key_file", secretKeyFile(alice));
  out.push_back(pair);

  Entry b;
  b.text("name", "bundle")
      .text("description",
            "a bundle for the key pair above; the container inside is sealed under the hybrid key")
      .text("secret_key_file", secretKeyFile(alice))
      .bytes("eph_x25519_sec_b64", ephSec)
      .bytes("mlkem1024_m_b64", m)
      .bytes("eph_x25519_pub_b64", *ephPub)
      .bytes("mlkem1024_ct_b64", ct)
      .bytes("ss_mlkem_b64", ssPQ)
      .bytes("ss_x25519_b64", *ssECDH)
      .bytes("hybrid_key_b64", key)
      .bytes("plaintext_b64", c.in.plaintext)
      .text("filename", c.in.meta.filename)
      .text("mime", c.in.meta.mime)
      .number("ts", c.in.meta.ts)
      .bytes("salt_b64", c.in.salt)
      .bytes("nonce_b64", c.in.nonce)
      .bytes("padding_b64", c.in.padding)
      .text("file", bundle);
  out.push_back(b);

  // An empty error means the bundle has to open, and the entry then states the plaintext instead
  // of a message.
  auto bundleFailure = [&](const std::string& name, const std::string& damage, const std::string& secFile,
                           const std::string& file, const std::string& error) {
    Entry e;
    e.text("name", name).text("description", damage).text("secret_key_file", secFile).text("file", file);
    if (error.empty()) {
      e.bytes("expect_plaintext_b64", c.in.plaintext);
    } else {
      e.text("expect_error", error);
    }
    out.push_back(e);
  };
  // ML-KEM decapsulation with another key yields a different secret, not an error, so the mismatch
  // first shows at the container's tag.
  bundleFailure("other-secret-key", "the bundle opened with another key pair's secret key file",
                secretKeyFile(keyPair("bob")), bundle,
                "authentication failed: invalid key, passphrase, or tampered ciphertext");
  bundleFailure(
      "labels-changed",
      "\"format\", \"suite\", \"kem\" and \"kdf\" changed: they are not read, the bundle opens",
      secretKeyFile(alice),
      [&] {
        // The edit is made on a copy, so the later failures still build on unchanged values.
        std::string t = bundle;
        for (const std::string from :
             {"\"QORM2-CNSA2\"", "\"NSA-CNSA-2.0-HYBRID\"", "\"X25519+ML-KEM-1024\"", "\"HKDF-SHA384\""}) {
          // find stops at the first match, and bundleText writes the outer labels before the
          // container, so the outer ones are changed. The quotes in the search text keep
          // "QORM2-CNSA2" apart from the container's "QORM2". A label that is missing would make
          // replace throw.
          t.replace(t.find(from), from.size(), "\"x\"");
        }
        return t;
      }(),
      "");
  // One byte is dropped from the end; the base64 stays valid, so the size check in decapsulation
  // is what rejects it.
  const Bytes shortCt(ct.begin(), ct.end() - 1);
  bundleFailure("ciphertext-1567-bytes", "\"mlkem1024_ct_b64\" holds 1567 bytes", secretKeyFile(alice),
                bundleText(*ephPub, shortCt, container.members), "wrong size for ciphertext");
  bundleFailure("ephemeral-low-order", "\"eph_x25519_pub_b64\" is 32 zero bytes, a low-order point",
                secretKeyFile(alice), bundleText(Bytes(32, 0), ct, container.members),
                "bad X25519 remote ECDH input: low order point");
  return out;
}

// ---- shares ------------------------------------------------------------------------------------

std::vector<Entry> shareVectors() {
  const Bytes secret = det("master key", 32);
  // The payload is 32 secret bytes and 8 check bytes, and a threshold of 3 needs two coefficients
  // for each: 40 * 2 = 80.
  const Bytes coefficients = det("shares/coefficients", (32 + 8) * 2);
  // shares[0] belongs to evaluation point 1, so an index below is one less than the share's
  // number.
  const std::vector<std::string> shares = splitWith(secret, 5, 3, coefficients);
  std::vector<Entry> out;
  Entry split;
  split.text("name", "split-3-of-5")
      .text("description",
            "a 32-byte key split 3 of 5; coefficients holds coefficient 1 and 2 for payload byte 0, then for "
            "byte 1, ...")
      .bytes("secret_b64", secret)
      .number("n", 5)
      .number("k", 3)
      .bytes("coefficients_b64", coefficients)
      .list("shares", shares);
  out.push_back(split);
  // As with the bundles, an empty error means the secret must be recovered.
  auto recoverCase = [&](const std::string& name, const std::string& description,
                         const std::vector<std::string>& given, const std::string& error) {
    Entry e;
    e.text("name", name).text("description", description).list("shares", given);
    if (error.empty()) {
      e.bytes("expect_secret_b64", secret);
    } else {
      e.text("expect_error", error);
    }
    out.push_back(e);
  };
  recoverCase("recover-1-3-5", "shares 1, 3 and 5", {shares[0], shares[2], shares[4]}, "");
  // Interpolation sums one term per share, so the order of the shares does not affect the result.
  recoverCase("recover-5-2-4", "shares 5, 2 and 4, in that order", {shares[4], shares[1], shares[3]}, "");
  std::string damaged = shares[3];
  // The character is inside the 56 characters of base64 data, before the padding signs. The share
  // keeps its length and still decodes, so it passes the header checks and can be caught only by
  // the digest.
  damaged[damaged.size() - 10] = damaged[damaged.size() - 10] == 'A' ? 'B' : 'A';
  // recover still parses and checks the fourth share, but interpolates over the first three
  // distinct ones.
  recoverCase("recover-extra-damaged-unused", "three good shares, then a damaged fourth that is not used",
              {shares[0], shares[1], shares[2], damaged}, "");
  recoverCase("two-of-three", "two shares of a 3-of-5 split", {shares[0], shares[1]},
              "insufficient unique shares: have 2, need 3");
  // A repeated point is skipped and not counted, so one share is left.
  recoverCase("same-share-thrice", "one share given three times", {shares[0], shares[0], shares[0]},
              "insufficient unique shares: have 1, need 3");
  // The same damaged share now takes part in the interpolation, and the digest check fails.
  recoverCase("damaged-share", "one data byte of share 4 changed", {shares[0], shares[1], damaged},
              "integrity check failed: insufficient or corrupted shares");
  std::string lowerPrefix = shares[0];
  // Only the six prefix characters change. The message repeats the share as given, so it is built
  // from the edited string.
  lowerPrefix.replace(0, 6, "qrmsh1");
  recoverCase("lower-case-prefix", "the prefix in lower case", {lowerPrefix, shares[1], shares[2]},
              "invalid share format: " + lowerPrefix);
  std::string x0 = shares[0];
  // Index 7 is the first character after "QRMSH1:", the evaluation point. Point 0 is refused
  // because the polynomial's value there is the secret itself.
  x0.replace(7, 1, "0");
  recoverCase("x-zero", "evaluation point 0", {x0, shares[1], shares[2]}, "corrupt share header");
  std::string k4 = shares[1];
  // In "QRMSH1:2:3:..." index 9 is the threshold; this holds while the evaluation point has a
  // single digit.
  k4.replace(9, 1, "4");
  recoverCase("threshold-mismatch", "the second share names threshold 4", {shares[0], k4, shares[2]},
              "mismatched share threshold or length");
  return out;
}

}  // namespace

// The exit status is 2 for wrong usage, 1 when making or writing vectors throws, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_format_vectors <folder>\n";
    return 2;
  }
  try {
    const std::string dir = argv[1];
    // The vectors are an argument, so they are complete before writeFile runs. If making them
    // throws, this file is not touched, while files from earlier calls stay as written.
    writeFile(dir, "container.json", "Sealed containers (.qorm2)",
              "A valid vector gives every input (keys, salts, nonces, padding), the intermediate values and "
              "the file, "
              "which opens to plaintext_b64; a failure vector gives a file and the message a reader reports "
              "(expect_error), or expect_plaintext_b64 when a change must not matter. Binary values are "
              "standard base64.",
              containerVectors());
    writeFile(dir, "stream.json", "Stream files (.qorm2s)",
              "file_b64 is the whole stream file; valid vectors list the associated data of every frame.",
              streamVectors());
    writeFile(
        dir, "hybrid.json", "Hybrid key files and sealed bundles (.pub.json, .sec.json, .cnsa2.qorm2)",
        "The ML-KEM-1024 values follow FIPS 203 (KeyGen_internal with d and z, Encaps_internal with m).",
        hybridVectors());
    writeFile(
        dir, "shares.json", "Shamir share strings (QRMSH1)",
        "Share data is the payload (secret and the first 8 bytes of its SHA-256) evaluated over GF(2^8).",
        shareVectors());
  } catch (const std::exception& e) {
    std::cerr << "make_format_vectors: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
