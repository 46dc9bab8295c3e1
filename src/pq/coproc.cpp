// pq-coproc: the request/response protocol around the hybrid KEM and ML-DSA-87.
#include "pq/coproc.h"

#include <new>

#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "pq/dsa.h"
#include "pq/hybrid.h"

namespace qorm2 {

namespace {

// Keys are matched to members by this table. An absent key is not refused here: its view stays
// empty, and judging it is left to the operation that uses it.
Status readCoprocReq(const json::Value& value, CoprocReq& req) {
  const json::Field fields[] = {
      {"op", &req.Op},
      {"x25519_pub_b64", &req.X25519PubB64},
      {"x25519_sec_b64", &req.X25519SecB64},
      {"mlkem1024_pub_b64", &req.MLKEM1024PubB64},
      {"mlkem1024_sec_b64", &req.MLKEM1024SecB64},
      {"eph_x25519_pub_b64", &req.EphX25519PubB64},
      {"mlkem1024_ct_b64", &req.MLKEM1024CTB64},
      {"mldsa87_pub_b64", &req.MLDSA87PubB64},
      {"mldsa87_sec_b64", &req.MLDSA87SecB64},
      {"message_b64", &req.MessageB64},
      {"signature_b64", &req.SignatureB64},
  };
  return json::readObject(value, fields, "CoprocReq");
}

// Decoded secret keys that must outlive the response and be wiped after it is written.
struct PendingWipes {
  // answerCoproc owns this record outside its try block, so the keys stay alive through the
  // operation and the writing of the response.
  SecretBytes mlkemSec;
  SecretBytes x25519Sec;
  SecretBytes mldsaSec;
};

void keygenKem(CoprocResp& resp) {
  auto keys = cnsa2KeygenKEM();
  if (!keys) {
    resp.Error = keys.error().message;
    return;
  }
  // Ok is set before the encoding. If an encode then runs out of memory, the exception reaches
  // answerCoproc, which replaces the whole record, so a half-filled success is never written.
  resp.Ok = true;
  resp.X25519PubB64 = base64Encode(keys->XPub);
  resp.X25519SecB64 = base64EncodeSecret(keys->XSec);
  resp.MLKEM1024PubB64 = base64Encode(keys->MLPub);
  resp.MLKEM1024SecB64 = base64EncodeSecret(keys->MLSec);
  // From here on only the base64 text in resp is needed, so the raw keys are dropped at once.
  keys->XSec.reset();
  keys->MLSec.reset();
}

void encapsHybrid(const CoprocReq& req, CoprocResp& resp) {
  // Every input is decoded before any result is looked at.
  auto xPub = base64Decode(req.X25519PubB64);
  auto mlPub = base64Decode(req.MLKEM1024PubB64);
  // One message covers both inputs, so the caller is not told which of them failed to decode.
  if (!xPub || !mlPub) {
    resp.Error = "invalid base64 public key";
    return;
  }
  // Lengths are checked in there, not here: an X25519 key that decodes to 31 bytes passes the test
  // above and comes back as "invalid X25519 public key length".
  auto encapsulated = cnsa2EncapsHybrid(*xPub, *mlPub);
  if (!encapsulated) {
    resp.Error = encapsulated.error().message;
    return;
  }
  resp.Ok = true;
  resp.EphX25519PubB64 = base64Encode(encapsulated->EphPub);
  resp.MLKEM1024CTB64 = base64Encode(encapsulated->CtPQ);
  resp.SharedKeyB64 = base64EncodeSecret(encapsulated->MasterKey);
  encapsulated->MasterKey.reset();
}

// A ciphertext of the right size that was made for another key still ends in "ok":true, with a
// shared key that differs from the sender's. The caller finds out only when that key fails to
// work.
void decapsHybrid(const CoprocReq& req, CoprocResp& resp, PendingWipes& pending) {
  auto xSec = base64DecodeSecret(req.X25519SecB64);
  auto mlSec = base64DecodeSecret(req.MLKEM1024SecB64);
  auto ephPub = base64Decode(req.EphX25519PubB64);
  auto ct = base64Decode(req.MLKEM1024CTB64);
  if (!xSec || !mlSec || !ephPub || !ct) {
    resp.Error = "invalid base64 decaps input";
    return;
  }
  // The keys move only once all four inputs have decoded; on the early return above they are
  // destroyed with the locals instead.
  pending.x25519Sec = std::move(*xSec);
  pending.mlkemSec = std::move(*mlSec);
  auto key = cnsa2DecapsHybrid(pending.x25519Sec, pending.mlkemSec, *ephPub, *ct);
  if (!key) {
    resp.Error = key.error().message;
    return;
  }
  resp.Ok = true;
  resp.SharedKeyB64 = base64EncodeSecret(*key);
  key->reset();
}

void keygenDsa(CoprocResp& resp) {
  auto keys = cnsa2KeygenDSA();
  if (!keys) {
    resp.Error = keys.error().message;
    return;
  }
  resp.Ok = true;
  resp.MLDSA87PubB64 = base64Encode(keys->Pub);
  resp.MLDSA87SecB64 = base64EncodeSecret(keys->Sec);
  keys->Sec.reset();
}

void signDsa(const CoprocReq& req, CoprocResp& resp, PendingWipes& pending) {
  auto sec = base64DecodeSecret(req.MLDSA87SecB64);
  auto msg = base64Decode(req.MessageB64);
  if (!sec || !msg) {
    resp.Error = "invalid base64 sign input";
    return;
  }
  // Signing is deterministic, so repeating a request with the same key and message gives the same
  // response line.
  pending.mldsaSec = std::move(*sec);
  auto sig = cnsa2SignDSA(pending.mldsaSec, *msg);
  if (!sig) {
    resp.Error = sig.error().message;
    return;
  }
  resp.Ok = true;
  resp.SignatureB64 = base64Encode(*sig);
}

// Ok says that the check could be run, not that the signature is good. A signature that does not
// match gives {"ok":true} with no "valid" member, so a caller must look for "valid" and not stop
// at "ok".
void verifyDsa(const CoprocReq& req, CoprocResp& resp) {
  auto pub = base64Decode(req.MLDSA87PubB64);
  auto msg = base64Decode(req.MessageB64);
  auto sig = base64Decode(req.SignatureB64);
  if (!pub || !msg || !sig) {
    resp.Error = "invalid base64 verify input";
    return;
  }
  auto valid = cnsa2VerifyDSA(*pub, *msg, *sig);
  if (!valid) {
    resp.Error = valid.error().message;
    return;
  }
  resp.Ok = true;
  resp.Valid = *valid;
}

void perform(const CoprocReq& req, CoprocResp& resp, PendingWipes& pending) {
  // The operation name is compared exactly: no case folding, no trimming.
  if (req.Op == "keygen_kem") {
    keygenKem(resp);
  } else if (req.Op == "encaps_hybrid") {
    encapsHybrid(req, resp);
  } else if (req.Op == "decaps_hybrid") {
    decapsHybrid(req, resp, pending);
  } else if (req.Op == "keygen_dsa") {
    keygenDsa(resp);
  } else if (req.Op == "sign_dsa") {
    signDsa(req, resp, pending);
  } else if (req.Op == "verify_dsa") {
    verifyDsa(req, resp);
  } else {
    // The name is copied because a string cannot be joined to a string_view with +. A request
    // without "op" lands here too, and its message ends after the colon and space.
    resp.Error = "unknown coproc op: " + std::string(req.Op);
  }
}

// The views in req may point into document, so the operation has to run while document is in
// scope. What it leaves in resp is owned text and outlives both.
void serve(std::string_view text, CoprocResp& resp, PendingWipes& pending) {
  auto document = json::parse(text);
  if (!document) {
    resp.Error = document.error().message;
    return;
  }
  CoprocReq req;
  if (auto s = readCoprocReq(document->root(), req); !s) {
    resp.Error = s.error().message;
    return;
  }
  perform(req, resp, pending);
}

}  // namespace

SecretText writeCoprocResp(const CoprocResp& resp) {
  SecretText out;
  json::SecretWriter writer(out.str(), 0);
  writer.beginObject();
  writer.key("ok");
  writer.boolean(resp.Ok);
  // The table holds views, so no secret is copied on its way to the writer; resp must stay
  // unchanged until the loop ends.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"error", resp.Error},
      {"x25519_pub_b64", resp.X25519PubB64},
      {"x25519_sec_b64", resp.X25519SecB64.view()},
      {"mlkem1024_pub_b64", resp.MLKEM1024PubB64},
      {"mlkem1024_sec_b64", resp.MLKEM1024SecB64.view()},
      {"eph_x25519_pub_b64", resp.EphX25519PubB64},
      {"mlkem1024_ct_b64", resp.MLKEM1024CTB64},
      {"shared_key_b64", resp.SharedKeyB64.view()},
      {"mldsa87_pub_b64", resp.MLDSA87PubB64},
      {"mldsa87_sec_b64", resp.MLDSA87SecB64.view()},
      {"signature_b64", resp.SignatureB64},
  };
  for (const auto& [key, value] : members) {
    // A failed request therefore shrinks to {"ok":false,"error":"..."}.
    if (value.empty()) continue;
    writer.key(key);
    writer.string(value);
  }
  if (resp.Valid) {
    writer.key("valid");
    writer.boolean(true);
  }
  writer.endObject();
  // JSON escapes line feeds inside strings, so this one marks the end of the response for a reader
  // that takes it line by line.
  out.str().push_back('\n');
  return out;
}

CoprocAnswer answerCoproc(std::string_view request) {
  CoprocResp resp;
  PendingWipes pending;
  try {
    serve(request, resp, pending);
  } catch (const std::bad_alloc&) {
    // A request too large for memory still gets its one response line.
    resp = CoprocResp{};
    resp.Error = "out of memory";
  }
  return {writeCoprocResp(resp), resp.Ok};  // the record's and pending's secrets wipe themselves
}

CoprocAnswer refuseCoproc(std::string message) {
  CoprocResp resp;
  resp.Error = std::move(message);
  // The flag must agree with the "ok" in the line, which is false by default; runPqCoproc turns it
  // into exit status 1.
  return {writeCoprocResp(resp), false};
}

}  // namespace qorm2
