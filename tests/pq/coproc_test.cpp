/*
 * Tests the pq-coproc command, which reads one JSON request and answers with one JSON line, and
 * the writer that formats its responses. Most requests go through one helper that checks the rules
 * common to all replies before the test looks at the content. Expected error lines are built with
 * the project's own JSON functions, so the cases state only the plain message. The two round-trip
 * tests chain operations, feeding the members of one reply into the next request, then damage
 * single inputs to see which failures are errors and which are ordinary results.
 */
#include "pq/coproc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;

// The status starts at -1, a value that cannot pass for either of the two exit statuses the
// command uses.
struct Reply {
  int status = -1;
  std::string line;
};

// coproc runs one request in-process and checks the invariants every reply keeps:
// exactly one line, nothing on standard error, status 0 exactly when "ok" is true.
Reply coproc(const std::string& request) {
  auto r = runCli({"pq-coproc"}, request);
  EXPECT_EQ(r.err, "") << request.substr(0, 200);
  // Needed beside the next check: on empty output find returns npos and size() - 1 wraps to the
  // same value, so the one-line test alone would pass.
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out.substr(0, 200);
  // Ties the exit status to the body, so a test that checks one of them has in effect checked
  // both. The prefix test also fixes "ok" as the first member, written without spaces.
  EXPECT_EQ(r.status, r.out.rfind("{\"ok\":true", 0) == 0 ? 0 : 1) << r.out.substr(0, 200);
  return {r.status, r.out};
}

// Member names of a reply in order, and a lookup by name.
std::vector<std::string> memberNames(const std::string& line) {
  // The names are copied into strings of their own, so the result does not depend on the document,
  // which ends with this function.
  auto doc = json::parse(line);
  EXPECT_TRUE(doc.has_value()) << line;
  std::vector<std::string> names;
  for (const auto& m : doc->root().members()) names.emplace_back(m.key);
  return names;
}
// Returns the text of the first member with exactly this name. A missing member and an empty one
// both give "", so tests that care about presence compare memberNames first.
std::string member(const std::string& line, std::string_view key) {
  auto doc = json::parse(line);
  EXPECT_TRUE(doc.has_value());
  for (const auto& m : doc->root().members()) {
    if (m.key == key) return std::string(m.value.text());
  }
  return "";
}

// Asks the JSON reader for its own message, which lets the cases below demand that the command
// passes it on unchanged without fixing its wording here.
std::string jsonError(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_FALSE(doc.has_value()) << text;
  return doc ? "" : doc.error().message;
}

std::string errorLine(std::string_view message) {
  std::string line = "{\"ok\":false,\"error\":";
  json::appendString(line, message);
  return line + "}\n";
}

TEST(CoprocResponse, MembersInOrderEmptyOnesLeftOut) {
  // The fields are set in a different order from the expected one, which shows that the writer
  // decides the order and not the assignments.
  CoprocResp resp;
  resp.Ok = true;
  resp.SignatureB64 = "S";
  resp.X25519PubB64 = "X";
  resp.Valid = true;
  EXPECT_EQ(writeCoprocResp(resp).view(),
            "{\"ok\":true,\"x25519_pub_b64\":\"X\",\"signature_b64\":\"S\",\"valid\":true}\n");
  // "ok" is written even when false, whereas an empty string or a false "valid" is left out.
  // Readers of a reply must take a missing "valid" as false.
  EXPECT_EQ(writeCoprocResp(CoprocResp{}).view(), "{\"ok\":false}\n");
  CoprocResp all;
  all.Error = "e";
  all.X25519PubB64 = all.MLKEM1024PubB64 = all.EphX25519PubB64 = all.MLKEM1024CTB64 = all.MLDSA87PubB64 =
      all.SignatureB64 = "v";
  // The secret fields hold SecretText and not std::string, so they cannot join the chained
  // assignment above.
  for (SecretText* secret : {&all.X25519SecB64, &all.MLKEM1024SecB64, &all.SharedKeyB64, &all.MLDSA87SecB64})
    *secret = SecretText("v");
  all.Valid = true;
  EXPECT_EQ(memberNames(std::string(writeCoprocResp(all).view())),
            (std::vector<std::string>{"ok", "error", "x25519_pub_b64", "x25519_sec_b64", "mlkem1024_pub_b64",
                                      "mlkem1024_sec_b64", "eph_x25519_pub_b64", "mlkem1024_ct_b64",
                                      "shared_key_b64", "mldsa87_pub_b64", "mldsa87_sec_b64", "signature_b64",
                                      "valid"}));
}

TEST(Coproc, MalformedRequestsAndUnknownOperations) {
  // Correct base64 of the correct length for an X25519 key, which carries a request past those
  // checks to the one under test.
  const std::string b64Zero32 = base64Encode(Bytes(32, 0));
  struct Case {
    std::string request;
    std::string line;
  };
  // The cases also fix the order of the checks. With a good X25519 key and "AA", which lacks its
  // padding, the base64 message appears; with "AAAA" twice, which is valid base64 for three bytes,
  // the X25519 length is reported before the ML-KEM key is considered. An absent member acts as an
  // empty value, so a bare decaps_hybrid fails on length and not on base64. "null" and {} both
  // count as a request with an empty op.
  const Case cases[] = {
      {"", errorLine(jsonError(""))},
      {"   \n", errorLine(jsonError("   \n"))},
      {"{\"op\":\"keygen_kem\"} x", errorLine(jsonError("{\"op\":\"keygen_kem\"} x"))},
      {"{\"op\":", errorLine(jsonError("{\"op\":"))},
      {"{}", errorLine("unknown coproc op: ")},
      {"null", errorLine("unknown coproc op: ")},
      {" {\"op\": null} ", errorLine("unknown coproc op: ")},
      {"{\"op\":\"KEYGEN_KEM\"}", errorLine("unknown coproc op: KEYGEN_KEM")},
      {"{\"op\":\" keygen_kem\"}", errorLine("unknown coproc op:  keygen_kem")},
      {"{\"op\":\"a<b&c>\"}", "{\"ok\":false,\"error\":\"unknown coproc op: a\\u003cb\\u0026c\\u003e\"}\n"},
      {"{\"op\":\"encaps_hybrid\"}", errorLine("invalid X25519 public key length")},
      {"{\"op\":\"encaps_hybrid\",\"x25519_pub_b64\":\"not base64\"}",
       errorLine("invalid base64 public key")},
      {"{\"op\":\"encaps_hybrid\",\"x25519_pub_b64\":\"" + b64Zero32 + "\",\"mlkem1024_pub_b64\":\"AA\"}",
       errorLine("invalid base64 public key")},
      {"{\"op\":\"encaps_hybrid\",\"x25519_pub_b64\":\"AAAA\",\"mlkem1024_pub_b64\":\"AAAA\"}",
       errorLine("invalid X25519 public key length")},
      {"{\"op\":\"encaps_hybrid\",\"x25519_pub_b64\":\"" + b64Zero32 + "\"}",
       errorLine("invalid ML-KEM-1024 public key: wrong size for public key")},
      {"{\"op\":\"decaps_hybrid\"}", errorLine("invalid X25519 key length")},
      {"{\"op\":\"decaps_hybrid\",\"x25519_sec_b64\":\"" + b64Zero32 + "\",\"eph_x25519_pub_b64\":\"" +
           b64Zero32 + "\",\"mlkem1024_ct_b64\":\"A\"}",
       errorLine("invalid base64 decaps input")},
      {"{\"op\":\"decaps_hybrid\",\"x25519_sec_b64\":\"" + b64Zero32 + "\",\"eph_x25519_pub_b64\":\"" +
           b64Zero32 + "\"}",
       errorLine("invalid ML-KEM-1024 private key: wrong size for private key")},
      {"{\"op\":\"sign_dsa\"}", errorLine("invalid ML-DSA-87 private key: wrong size for private key")},
      {"{\"op\":\"sign_dsa\",\"message_b64\":\"%%%%\"}", errorLine("invalid base64 sign input")},
      {"{\"op\":\"verify_dsa\"}", errorLine("invalid ML-DSA-87 public key: wrong size for public key")},
      {"{\"op\":\"verify_dsa\",\"signature_b64\":\"AAA\"}", errorLine("invalid base64 verify input")},
  };
  for (const Case& c : cases) {
    const Reply r = coproc(c.request);
    EXPECT_EQ(r.line, c.line) << "request: " << c.request;
    EXPECT_EQ(r.status, 1) << "request: " << c.request;
  }

  // Values of the wrong type and requests that are not objects: the reader's message.
  for (const char* request :
       {"{\"op\":5}", "{\"op\":\"keygen_kem\",\"message_b64\":[]}", "[]", "\"keygen_kem\"", "7"}) {
    const Reply r = coproc(request);
    EXPECT_EQ(r.status, 1) << request;
    EXPECT_EQ(memberNames(r.line), (std::vector<std::string>{"ok", "error"})) << r.line;
    // The request must be refused while it is being read: getting as far as the choice of
    // operation would give the unknown-op message instead.
    EXPECT_EQ(r.line.find("unknown coproc op"), std::string::npos) << r.line;
  }
}

// Generates a key pair, encapsulates to its public half and decapsulates with its secret half;
// both sides must arrive at the same shared key. The later requests reuse these values with one
// input changed.
TEST(Coproc, HybridRoundTrip) {
  // Members of other operations are ignored.
  const Reply keys = coproc(R"({"op":"keygen_kem","message_b64":"AAAA"})");
  ASSERT_EQ(keys.status, 0) << keys.line;
  EXPECT_EQ(memberNames(keys.line), (std::vector<std::string>{"ok", "x25519_pub_b64", "x25519_sec_b64",
                                                              "mlkem1024_pub_b64", "mlkem1024_sec_b64"}));
  const std::string xPub = member(keys.line, "x25519_pub_b64"), xSec = member(keys.line, "x25519_sec_b64");
  const std::string mlPub = member(keys.line, "mlkem1024_pub_b64"),
                    mlSec = member(keys.line, "mlkem1024_sec_b64");
  // Padded base64 lengths: 32 bytes give 44 characters, the 1568-byte public key gives 2092 and
  // the 3168-byte secret key gives 1056 * 4 = 4224.
  EXPECT_EQ(xPub.size(), 44u);
  EXPECT_EQ(xSec.size(), 44u);
  EXPECT_EQ(mlPub.size(), 2092u);
  EXPECT_EQ(mlSec.size(), 4224u);
  EXPECT_EQ(keys.line.find(' '), std::string::npos);

  const Reply enc = coproc(R"({"op":"encaps_hybrid","x25519_pub_b64":")" + xPub +
                           R"(","mlkem1024_pub_b64":")" + mlPub + "\"}");
  ASSERT_EQ(enc.status, 0) << enc.line;
  EXPECT_EQ(memberNames(enc.line),
            (std::vector<std::string>{"ok", "eph_x25519_pub_b64", "mlkem1024_ct_b64", "shared_key_b64"}));
  const std::string eph = member(enc.line, "eph_x25519_pub_b64"), ct = member(enc.line, "mlkem1024_ct_b64");
  const std::string shared = member(enc.line, "shared_key_b64");
  EXPECT_EQ(eph.size(), 44u);
  EXPECT_EQ(ct.size(), 2092u);
  EXPECT_EQ(shared.size(), 44u);

  // The secret key arrives broken into lines (escaped CR LF in the JSON text).
  const std::string mlSecBroken = mlSec.substr(0, 76) + "\\r\\n" + mlSec.substr(76);
  // The text stops inside the ciphertext's opening quote, so each request below adds only a
  // ciphertext and the closing characters. The doubled backslashes above put the JSON escapes \r\n
  // into the request, not raw line breaks, which JSON does not allow inside a string.
  const std::string decapsHead = R"({"op":"decaps_hybrid","x25519_sec_b64":")" + xSec +
                                 R"(","mlkem1024_sec_b64":")" + mlSecBroken + R"(","eph_x25519_pub_b64":")" +
                                 eph + R"(","mlkem1024_ct_b64":")";
  const Reply dec = coproc(decapsHead + ct + "\"}");
  EXPECT_EQ(dec.line, "{\"ok\":true,\"shared_key_b64\":\"" + shared + "\"}\n");
  EXPECT_EQ(dec.status, 0);

  // A tampered ciphertext of the right size is no failure, just another key.
  Bytes ctBytes = *base64Decode(ct);
  // ML-KEM rejects implicitly: a damaged ciphertext of the right size yields a different key and
  // no error. A caller notices only when something protected by that key fails to authenticate.
  ctBytes[9] ^= 1;
  const Reply other = coproc(decapsHead + base64Encode(ctBytes) + "\"}");
  EXPECT_EQ(other.status, 0);
  EXPECT_NE(member(other.line, "shared_key_b64"), shared);

  // Only the fourth input malformed: the base64 message, nothing attempted.
  EXPECT_EQ(coproc(decapsHead + ct.substr(1) + "\"}").line, errorLine("invalid base64 decaps input"));
  // A 1567-byte ciphertext, and all-zero points on both sides.
  EXPECT_EQ(coproc(decapsHead + base64Encode(Bytes(1567, 1)) + "\"}").line,
            errorLine("wrong size for ciphertext"));
  const std::string zero = base64Encode(Bytes(32, 0));
  const Reply lowEnc = coproc(R"({"op":"encaps_hybrid","x25519_pub_b64":")" + zero +
                              R"(","mlkem1024_pub_b64":")" + mlPub + "\"}");
  // The searched text ends with the closing quote and brace, so the message must finish this way,
  // while any text before it is left open.
  EXPECT_NE(lowEnc.line.find("bad X25519 remote ECDH input: low order point\"}"), std::string::npos)
      << lowEnc.line;
  EXPECT_EQ(lowEnc.status, 1);
  std::string lowDecaps = decapsHead + ct + "\"}";
  // Swaps the ephemeral key inside an otherwise valid request. Both values are 44 characters of
  // valid base64, so only the point itself is at fault.
  lowDecaps.replace(lowDecaps.find(eph), eph.size(), zero);
  const Reply lowDec = coproc(lowDecaps);
  EXPECT_NE(lowDec.line.find("bad X25519 remote ECDH input: low order point\"}"), std::string::npos)
      << lowDec.line;
}

// Signs one message and verifies it, then changes the signature, the message and the signature
// length in turn. A signature that does not match is a normal answer here, not a failed request.
TEST(Coproc, SignatureRoundTrip) {
  // The key "op" matches without regard to case; its value does not.
  const Reply keys = coproc(R"({"OP":"keygen_dsa"})");
  ASSERT_EQ(keys.status, 0) << keys.line;
  EXPECT_EQ(memberNames(keys.line), (std::vector<std::string>{"ok", "mldsa87_pub_b64", "mldsa87_sec_b64"}));
  const std::string pub = member(keys.line, "mldsa87_pub_b64"), sec = member(keys.line, "mldsa87_sec_b64");
  // The encoded sizes of the ML-DSA-87 values: 2592 bytes give 3456 characters, 4896 give 6528,
  // and the 4627-byte signature below gives 1543 * 4 = 6172.
  EXPECT_EQ(pub.size(), 3456u);
  EXPECT_EQ(sec.size(), 6528u);

  const std::string msg = base64Encode(asBytes("attack at dawn"));
  const std::string signReq =
      R"({"op":"sign_dsa","mldsa87_sec_b64":")" + sec + R"(","message_b64":")" + msg + "\"}";
  // The same request is sent twice because signing is expected to add no randomness: equal key and
  // message must give an identical reply line.
  const Reply s1 = coproc(signReq);
  const Reply s2 = coproc(signReq);
  ASSERT_EQ(s1.status, 0) << s1.line;
  EXPECT_EQ(memberNames(s1.line), (std::vector<std::string>{"ok", "signature_b64"}));
  EXPECT_EQ(s1.line, s2.line) << "deterministic signing";
  const std::string sig = member(s1.line, "signature_b64");
  EXPECT_EQ(sig.size(), 6172u);

  // Varies only the message and signature, both already in base64; the public key stays the one
  // generated above.
  auto verify = [&](const std::string& m, const std::string& sg) {
    return coproc(R"({"op":"verify_dsa","mldsa87_pub_b64":")" + pub + R"(","message_b64":")" + m +
                  R"(","signature_b64":")" + sg + "\"}");
  };
  EXPECT_EQ(verify(msg, sig).line, "{\"ok\":true,\"valid\":true}\n");
  Bytes sigBytes = *base64Decode(sig);
  sigBytes[100] ^= 0x01;
  const Reply bad = verify(msg, base64Encode(sigBytes));
  // "valid" is absent and the status is still 0, so a caller has to look for "valid":true and must
  // not rely on "ok" or the exit status.
  EXPECT_EQ(bad.line, "{\"ok\":true}\n");
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(verify(base64Encode(asBytes("attack at dusk")), sig).line, "{\"ok\":true}\n");
  // The second flip of the same bit restores the original signature, so the missing last byte is
  // the only difference left.
  sigBytes[100] ^= 0x01;
  sigBytes.pop_back();  // 4626 bytes
  EXPECT_EQ(verify(msg, base64Encode(sigBytes)).line, "{\"ok\":true}\n");
  // A valid signature with one byte appended: only exactly 4627 bytes verify.
  Bytes longer = *base64Decode(sig);
  longer.push_back(0);
  EXPECT_EQ(verify(msg, base64Encode(longer)).line, "{\"ok\":true}\n");

  // The empty message signs and verifies.
  const Reply emptySig = coproc(R"({"op":"sign_dsa","mldsa87_sec_b64":")" + sec + "\"}");
  ASSERT_EQ(emptySig.status, 0);
  EXPECT_EQ(verify("", member(emptySig.line, "signature_b64")).line, "{\"ok\":true,\"valid\":true}\n");
}

}  // namespace
}  // namespace qorm2
