// The one-shot JSON coprocessor: one request on standard input, one response line
// on standard output, exit status 0 or 1, never a byte on standard error.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/os/io.h"

namespace qorm2 {

// CoprocReq is the request. Every value is text; the views point into the request
// text or its parsed Document. An absent key reads as empty.
struct CoprocReq {
  std::string_view Op;
  std::string_view X25519PubB64;
  std::string_view X25519SecB64;
  std::string_view MLKEM1024PubB64;
  std::string_view MLKEM1024SecB64;
  std::string_view EphX25519PubB64;
  std::string_view MLKEM1024CTB64;
  std::string_view MLDSA87PubB64;
  std::string_view MLDSA87SecB64;
  std::string_view MessageB64;
  std::string_view SignatureB64;
};

// CoprocResp is the response; every member but "ok" is left out when empty (false
// for Valid).
struct CoprocResp {
  bool Ok = false;
  std::string Error;
  std::string X25519PubB64;
  std::string X25519SecB64;
  std::string MLKEM1024PubB64;
  std::string MLKEM1024SecB64;
  std::string EphX25519PubB64;
  std::string MLKEM1024CTB64;
  std::string SharedKeyB64;
  std::string MLDSA87PubB64;
  std::string MLDSA87SecB64;
  std::string SignatureB64;
  bool Valid = false;
};

// writeCoprocResp writes the response as one line of compact JSON with its line
// feed. It cannot fail.
std::string writeCoprocResp(const CoprocResp& resp);

// runCoproc reads the whole of io.in as one request, performs it, writes the
// response line to io.out and returns 0 when the response is "ok", 1 otherwise
// (unreadable input, bad JSON, an unknown operation, an operation's error). Secret
// keys it decoded or made are wiped before it returns. It never writes to io.err.
int runCoproc(Io& io);

}  // namespace qorm2
