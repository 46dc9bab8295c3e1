// The default build loads libcrypto only when a command needs a cipher. Run the real
// program with the library made unloadable (a private mount namespace bind-mounts an
// empty file over it): cipher commands fail with one clear line and status 1, and the
// coprocessor and key generation, which never need it, still work.
#include <gtest/gtest.h>

#ifdef QORM2_LIBCRYPTO_DLOPEN
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace qorm2 {
namespace {

std::string libCryptoPath() {
  void* handle = dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) handle = dlopen("libcrypto.so.3", RTLD_LAZY);
  link_map* map = nullptr;
  if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return "";
  char* real = realpath(map->l_name, nullptr);
  std::string path = real != nullptr ? real : "";
  std::free(real);
  return path;
}

TEST(LibCryptoOnDemand, CipherCommandsFailInOneLineWhenItIsMissing) {
  const std::string lib = libCryptoPath();
  ASSERT_FALSE(lib.empty());
  test::TempDir dir;
  const std::string q = std::string("'") + QORM2_BINARY + "'";
  // The key and a sealed file are made while the library is still there.
  ASSERT_EQ(std::system((q + " keygen --out '" + dir.path("k") + "' >/dev/null").c_str()), 0);
  dir.write("plain", "attack at dawn");
  ASSERT_EQ(std::system((q + " seal -in '" + dir.path("plain") + "' -out '" + dir.path("sealed") +
                         "' -keyfile '" + dir.path("k") + "' >/dev/null")
                            .c_str()),
            0);
  dir.write("kem.json", "{\"op\":\"keygen_kem\"}");

  // Each command's status and standard error are written to files named after it. A
  // system that refuses the namespace (a container or chroot where unshare is not
  // allowed) or the mount in it cannot run this test: unshare's or mount's own message
  // says why, and the test is skipped with it.
  const std::string script =
      "unshare -rm sh -c '"
      "mount --bind /dev/null \"$0\" 2>\"$1/mount.err\" || exit 77; cd \"$1\"; q=\"$2\"; "
      "\"$q\" seal -in plain -out again -keyfile k >seal.out 2>seal.err; echo $? >seal.rc; "
      "\"$q\" unseal -in sealed -out opened -keyfile k >unseal.out 2>unseal.err; echo $? >unseal.rc; "
      "\"$q\" seal-stream -in plain -out again.s -keyfile k >stream.out 2>stream.err; echo $? >stream.rc; "
      "\"$q\" pq-coproc <kem.json >coproc.out 2>coproc.err; echo $? >coproc.rc; "
      "\"$q\" keygen --out k2 >keygen.out 2>keygen.err; echo $? >keygen.rc"
      "' '" +
      lib + "' '" + dir.path("") + "' " + q + " 2>'" + dir.path("unshare.err") + "'";
  const int raw = std::system(script.c_str());
  auto firstLine = [&](const char* name) {
    const std::string text = dir.read(name);
    return text.substr(0, text.find('\n'));
  };
  if (!std::filesystem::exists(dir.path("mount.err")))
    GTEST_SKIP() << "no private user and mount namespace here: " << firstLine("unshare.err");
  if (WIFEXITED(raw) && WEXITSTATUS(raw) == 77)
    GTEST_SKIP() << "no bind mount in a private mount namespace here: " << firstLine("mount.err");
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << script << "\n" << dir.read("unshare.err");

  for (const char* name : {"seal", "unseal", "stream"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dir.read(std::string(name) + ".rc"), "1\n");
    const std::string err = dir.read(std::string(name) + ".err");
    EXPECT_NE(err.find("cannot load libcrypto.so.3: "), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(err.find("authentication"), std::string::npos) << err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("opened")));
  EXPECT_EQ(dir.read("coproc.rc"), "0\n") << dir.read("coproc.err");
  EXPECT_EQ(dir.read("coproc.out").rfind("{\"ok\":true,", 0), 0u);
  EXPECT_EQ(dir.read("keygen.rc"), "0\n") << dir.read("keygen.err");
}

// Packagers' tools find the library the program loads itself in an ELF note of
// owner "FDO", type 0x407c0c0a, holding a JSON array.
TEST(LibCryptoOnDemand, ProgramCarriesADlopenNote) {
  std::ifstream in(QORM2_BINARY, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  std::string json;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    ASSERT_LE(eh.e_phoff + (i + 1) * sizeof ph, image.size());
    std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_NOTE) continue;
    for (std::size_t at = ph.p_offset; at + sizeof(Elf64_Nhdr) <= ph.p_offset + ph.p_filesz;) {
      Elf64_Nhdr nh;
      std::memcpy(&nh, image.data() + at, sizeof nh);
      const std::size_t name = at + sizeof nh, desc = name + ((nh.n_namesz + 3) & ~3u);
      if (nh.n_type == 0x407c0c0a && image.compare(name, nh.n_namesz, std::string("FDO\0", 4)) == 0)
        json = image.substr(desc, nh.n_descsz);
      at = desc + ((nh.n_descsz + 3) & ~3u);
    }
  }
  ASSERT_FALSE(json.empty()) << "no dlopen note";
  EXPECT_EQ(json.front(), '[');
  EXPECT_NE(json.find("\"soname\":[\"libcrypto.so.3\"]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"priority\":\"required\""), std::string::npos) << json;
  EXPECT_EQ(json.back(), '\0');
}

}  // namespace
}  // namespace qorm2

#endif
