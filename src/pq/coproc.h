// The JSON coprocessor: one request text in, one response line out. The pq-coproc
// command feeds it standard input and writes the line to standard output.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"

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
// for Valid). The secret keys and the shared key are held in text that wipes
// itself, on every path out.
struct CoprocResp {
  bool Ok = false;
  std::string Error;
  std::string X25519PubB64;
  SecretText X25519SecB64;
  std::string MLKEM1024PubB64;
  SecretText MLKEM1024SecB64;
  std::string EphX25519PubB64;
  std::string MLKEM1024CTB64;
  SecretText SharedKeyB64;
  std::string MLDSA87PubB64;
  SecretText MLDSA87SecB64;
  std::string SignatureB64;
  bool Valid = false;
};

// writeCoprocResp writes the response as one line of compact JSON with its line
// feed, in text that wipes itself (it may carry secret keys or a shared key). It
// cannot fail.
SecretText writeCoprocResp(const CoprocResp& resp);

// CoprocAnswer is one response: the compact JSON line with its line feed, and
// whether it says "ok".
struct CoprocAnswer {
  SecretText Line;
  bool Ok = false;
};

// answerCoproc performs the request text and answers it. It cannot fail: bad JSON,
// an unknown operation, an operation's error and exhausted memory are answers with
// "ok":false and the error text. Secret keys it decoded or made, and the response
// record's copies of them, are wiped before it returns.
CoprocAnswer answerCoproc(std::string_view request);

// refuseCoproc is the answer to a request that could not even be read.
CoprocAnswer refuseCoproc(std::string message);

}  // namespace qorm2
