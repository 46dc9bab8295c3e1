/*
 * Holds the program's usage text and the two functions that print it and the version. The text
 * goes to standard error, so it never mixes with a command's real output, while the version goes
 * to standard output, where a script can capture it. Neither function ends the process or returns
 * a status.
 */
#include "app/banner.h"

namespace qorm2 {

namespace {
// Neighbouring literals are joined with nothing between them, so a line split here needs its space
// before the break, as in "-pass " followed by "<pw>".
constexpr std::string_view bannerText =
    "qorm2 \u2014 Kestovar Encryption\u2122 v2 Memory-Safe Client CLI (OQX-2.0 / NSA CNSA 2.0)\n"
    "\n"
    "Usage:\n"
    "  qorm2 keygen      [--keychain] [--out <file>]\n"
    "  qorm2 seal        -in <file> [-out <file.qorm2>] [-key <b64> | -keyfile <path> | --keychain | -pass "
    "<pw> | --pass-stdin] [-bucket 4096]\n"
    "  qorm2 unseal      -in <file.qorm2> -out <file>  [-key <b64> | -keyfile <path> | --keychain | -pass "
    "<pw> | --pass-stdin]\n"
    "  qorm2 seal-stream -in <file> -out <file.qorm2s> [-key <b64> | -keyfile <path> | --keychain] [-chunk "
    "1048576]\n"
    "  qorm2 open-stream -in <file.qorm2s> -out <file> [-key <b64> | -keyfile <path> | --keychain]\n"
    "  qorm2 watch       -dir <inbox> -out <sealed>     [-key <b64> | -keyfile <path> | --keychain] [--once] "
    "[--remove-source]\n"
    "  qorm2 inspect     -in <file.qorm2>\n"
    "  qorm2 split       -key <b64> [-n 5] [-k 3]\n"
    "  qorm2 recover     <share1> <share2> <share3>...\n"
    "  qorm2 pq-keygen   [-out <prefix>]          (Hybrid X25519 + ML-KEM-1024 NIST FIPS 203)\n"
    "  qorm2 pq-seal     -in <file> -pub <file.json> [-out <file.cnsa2.qorm2>]\n"
    "  qorm2 pq-unseal   -in <file.cnsa2.qorm2> -sec <file.json> -out <file>\n"
    "  qorm2 pq-coproc                            (JSON stdin/stdout coprocessor for "
    "KestovarEncryption.php)\n"
    "  qorm2 fips-status                          (Verify NIST CMVP BoringCrypto FIPS module status)\n"
    "  qorm2 selftest\n";
}  // namespace

void usage(Io& io) { writeText(io.err, bannerText); }

// The version is joined to its neighbours at compile time, so QORM2_VERSION must expand to a
// string literal.
void writeVersion(Io& io) { writeText(io.out, "qorm2 " QORM2_VERSION "\n"); }

}  // namespace qorm2
