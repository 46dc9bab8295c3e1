// The per-user key store on Linux: a secret kept by the desktop's Secret Service
// (GNOME Keyring, KWallet, KeePassXC and others serve it on the session bus), reached
// through libsecret. libsecret is opened with dlopen the first time a command asks for
// the key store, so no other command loads it (or GLib, or GIO), and the program still
// runs where it is not installed.
//
// libsecret's synchronous calls take no timeout, and a daemon that is stopped, busy or
// waiting on an unlock prompt nobody can answer would hold them for ever. Each use
// runs under one GCancellable that a timer thread cancels when the bound has passed.
//
// The few GLib and libsecret types used here are declared below rather than taken from
// libsecret's headers: the layouts are part of libsecret's stable ABI, and declaring
// them keeps the -dev packages (and GLib's include paths) out of the build.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/os/keystore.h"
#include "platform/os/keystore_path.h"
#include "platform/text/space.h"

namespace qorm2 {
namespace {

// --- The slice of GLib and libsecret declared here (see the comment above). ---

struct GError {
  std::uint32_t domain;
  int code;
  char* message;
};

struct SecretSchemaAttribute {
  const char* name;
  int type;  // SecretSchemaAttributeType: 0 is a string
};

struct SecretSchema {
  const char* name;
  int flags;  // SecretSchemaFlags
  SecretSchemaAttribute attributes[32];
  int reserved;
  void* reserved1;
  void* reserved2;
  void* reserved3;
  void* reserved4;
  void* reserved5;
  void* reserved6;
  void* reserved7;
};

constexpr int secretSchemaNone = 0;
constexpr int secretSchemaDontMatchName = 1 << 1;
constexpr int secretSchemaAttributeString = 0;
constexpr int secretSearchAll = 1 << 1;  // SECRET_SEARCH_ALL, without unlocking or loading secrets
constexpr int gBusTypeSession = 2;       // G_BUS_TYPE_SESSION

constexpr const char* libsecretName = "libsecret-1.so.0";

// The item: schema org.qorm2.MasterKey, attribute name = master, in the default
// collection. `secret-tool lookup name master` finds it too.
const SecretSchema masterKeySchema = {
    "org.qorm2.MasterKey",
    secretSchemaNone,
    {{"name", secretSchemaAttributeString}, {nullptr, 0}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
// The same attribute without the schema name, to look for our item in a locked keyring:
// gnome-keyring matches a locked keyring's items on hashed attributes, and the schema
// name it keeps there does not match.
const SecretSchema masterKeyAnySchema = {
    "org.qorm2.MasterKey",
    secretSchemaDontMatchName,
    {{"name", secretSchemaAttributeString}, {nullptr, 0}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
constexpr const char* nameAttribute = "name";
constexpr const char* nameValue = "master";
constexpr const char* defaultCollection = "default";  // SECRET_COLLECTION_DEFAULT
constexpr const char* itemLabel = "qorm2 master key";

// The same bound D-Bus puts on a method call by default; it also leaves time to answer
// an unlock prompt when the keyring shows one.
constexpr std::chrono::seconds callBound{25};

// The key's text is 44 characters; anything far longer under our attributes is not ours.
constexpr std::size_t maxStoredText = 4096;

struct Libsecret {
  using StoreSync = int (*)(const SecretSchema*, const char*, const char*, const char*, void*, GError**, ...);
  using LookupSync = char* (*)(const SecretSchema*, void*, GError**, ...);
  using SearchSync = void* (*)(const SecretSchema*, int, void*, GError**, ...);
  StoreSync passwordStoreSync = nullptr;
  LookupSync passwordLookupSync = nullptr;
  SearchSync passwordSearchSync = nullptr;  // libsecret 0.19 or later; optional
  void (*passwordFree)(char*) = nullptr;
  void* (*busGetSync)(int, void*, GError**) = nullptr;
  void* (*cancellableNew)() = nullptr;
  void (*cancellableCancel)(void*) = nullptr;
  void (*objectUnref)(void*) = nullptr;
  void (*errorFree)(GError*) = nullptr;
  void (*listFreeFull)(void*, void (*)(void*)) = nullptr;
  std::uint32_t (*dbusErrorQuark)() = nullptr;
};

template <class F>
bool resolve(void* library, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(library, name));
  return fn != nullptr;
}

// openLibsecret loads libsecret and its symbols (GLib's and GIO's come in as its
// dependencies); the library stays loaded for the life of the process.
Result<Libsecret> openLibsecret() {
  void* library = dlopen(libsecretName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return fail(std::string("libsecret is not installed (") + (why != nullptr ? why : libsecretName) + ")");
  }
  Libsecret api;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& fn) {
    if (missing == nullptr && !resolve(library, name, fn)) missing = name;
  };
  need("secret_password_store_sync", api.passwordStoreSync);
  need("secret_password_lookup_sync", api.passwordLookupSync);
  need("secret_password_free", api.passwordFree);
  need("g_bus_get_sync", api.busGetSync);
  need("g_cancellable_new", api.cancellableNew);
  need("g_cancellable_cancel", api.cancellableCancel);
  need("g_object_unref", api.objectUnref);
  need("g_error_free", api.errorFree);
  need("g_list_free_full", api.listFreeFull);
  need("g_dbus_error_quark", api.dbusErrorQuark);
  if (missing != nullptr) return fail(std::string(libsecretName) + " lacks " + missing);
  resolve(library, "secret_password_search_sync", api.passwordSearchSync);
  return api;
}

// libsecret resolves once per process; every later use sees the same outcome.
const Result<Libsecret>& libsecret() {
  static const Result<Libsecret> api = openLibsecret();
  return api;
}

// Deadline cancels a GCancellable from a timer thread once the bound has passed,
// unless it is destroyed first.
class Deadline {
 public:
  Deadline(const Libsecret& api, std::chrono::seconds bound) : api_(api), cancellable_(api.cancellableNew()) {
    timer_ = std::thread([this, bound] {
      std::unique_lock lock(mutex_);
      if (!finished_.wait_for(lock, bound, [this] { return done_; })) {
        expired_ = true;
        api_.cancellableCancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_one();
    timer_.join();
    api_.objectUnref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  const Libsecret& api_;
  void* cancellable_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  bool expired_ = false;
  std::thread timer_;
};

// GErrorScope owns the GError a call may set.
class GErrorScope {
 public:
  explicit GErrorScope(const Libsecret& api) : api_(api) {}
  ~GErrorScope() {
    if (error_ != nullptr) api_.errorFree(error_);
  }
  GErrorScope(const GErrorScope&) = delete;
  GErrorScope& operator=(const GErrorScope&) = delete;
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  const GError* get() const { return error_; }
  std::string_view message() const {
    return error_ != nullptr && error_->message != nullptr ? error_->message : "unknown error";
  }

 private:
  const Libsecret& api_;
  GError* error_ = nullptr;
};

// G_DBUS_ERROR codes that mean nobody serves the Secret Service on the bus: the name
// is unknown or unowned, or the bus failed to start the daemon its service file names.
constexpr int dbusServiceUnknown = 2, dbusNameHasNoOwner = 3, dbusSpawnFirst = 23, dbusSpawnLast = 34;

// serviceFailure words a failed exchange with the Secret Service. GDBus may put the
// remote error's name in front of its text ("GDBus.Error:org.freedesktop...: "),
// which is dropped; a bus with no Secret Service on it is said so plainly.
std::string serviceFailure(const Libsecret& api, const GErrorScope& error, bool expired) {
  if (expired) {
    return "no answer from the Secret Service within " + std::to_string(callBound.count()) + " seconds";
  }
  std::string_view message = error.message();
  if (message.starts_with("GDBus.Error:")) {
    std::size_t end = message.find(": ");
    if (end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  const GError* e = error.get();
  if (e != nullptr && e->domain == api.dbusErrorQuark() &&
      (e->code == dbusServiceUnknown || e->code == dbusNameHasNoOwner ||
       (e->code >= dbusSpawnFirst && e->code <= dbusSpawnLast))) {
    return "no Secret Service is running (" + std::string(message) + ")";
  }
  return std::string(message);
}

// connectSessionBus makes sure a session bus answers before libsecret is asked
// anything, so that "no bus" and "no Secret Service on the bus" read differently.
Status connectSessionBus(const Libsecret& api, Deadline& deadline) {
  GErrorScope error(api);
  void* bus = api.busGetSync(gBusTypeSession, deadline.cancellable(), error.out());
  if (bus == nullptr) {
    if (deadline.expired()) {
      return fail("no answer from the D-Bus session bus within " + std::to_string(callBound.count()) + " seconds");
    }
    return fail("no D-Bus session bus (" + std::string(error.message()) + ")");
  }
  api.objectUnref(bus);  // libsecret holds the shared connection itself
  return {};
}

// The advice that follows every failure to reach the key store.
constexpr std::string_view instead =
    "; use -keyfile <path> instead (for the watch service, a key file passed as a systemd credential)";

// storedButLocked reports whether an item of ours exists that the lookup could not
// open: a locked collection whose unlock prompt nobody answered.
bool storedButLocked(const Libsecret& api, void* cancellable) {
  if (api.passwordSearchSync == nullptr) return false;
  GErrorScope error(api);
  void* items = api.passwordSearchSync(&masterKeyAnySchema, secretSearchAll, cancellable, error.out(), nameAttribute,
                                       nameValue, static_cast<const char*>(nullptr));
  if (items == nullptr) return false;
  api.listFreeFull(items, api.objectUnref);
  return true;
}

const std::string locationText =
    std::string("Secret Service (collection ") + defaultCollection + ", " + itemLabel + ")";

}  // namespace

// Linux keeps no key-store file; the DPAPI path is still worked out the same way.
std::string keyStorePath() {
  const char* appData = std::getenv("APPDATA");
  const char* userProfile = std::getenv("USERPROFILE");
  return keyStorePathFrom(appData != nullptr ? appData : "", userProfile != nullptr ? userProfile : "");
}

Result<SecretText> loadKeyFromOSKeychain() {
  const std::string prefix = "failed to load key from the Secret Service: ";
  const Result<Libsecret>& loaded = libsecret();
  if (!loaded) return fail(prefix + loaded.error().message + std::string(instead));
  const Libsecret& api = *loaded;

  Deadline deadline(api, callBound);
  if (Status bus = connectSessionBus(api, deadline); !bus) {
    return fail(prefix + bus.error().message + std::string(instead));
  }
  GErrorScope error(api);
  char* secret = api.passwordLookupSync(&masterKeySchema, deadline.cancellable(), error.out(), nameAttribute,
                                        nameValue, static_cast<const char*>(nullptr));
  if (secret == nullptr) {
    if (error || deadline.expired()) {
      return fail(prefix + serviceFailure(api, error, deadline.expired()) + std::string(instead));
    }
    // Nothing came back and nothing went wrong: either there is no key, or it sits in
    // a keyring whose unlock prompt was dismissed or could not be shown.
    const bool locked = storedButLocked(api, deadline.cancellable());
    if (deadline.expired()) return fail(prefix + serviceFailure(api, error, true) + std::string(instead));
    if (locked) {
      return fail(prefix + "the keyring holding the key is locked and was not unlocked" + std::string(instead));
    }
    return fail(prefix + "no key stored (run qorm2 keygen -keychain first)");
  }
  std::string_view text(secret);
  SecretText key;
  bool tooLong = text.size() > maxStoredText;
  if (!tooLong) key.str().append(trimUnicodeSpace(text));
  api.passwordFree(secret);  // wipes as it frees
  if (tooLong) return fail(prefix + "the stored key text is too long");
  return key;
}

Result<std::string> storeKeyInOSKeychain(std::string_view b64Key) {
  const std::string prefix = "Secret Service store failed: ";
  const Result<Libsecret>& loaded = libsecret();
  if (!loaded) return fail(prefix + loaded.error().message + std::string(instead));
  const Libsecret& api = *loaded;

  Deadline deadline(api, callBound);
  if (Status bus = connectSessionBus(api, deadline); !bus) {
    return fail(prefix + bus.error().message + std::string(instead));
  }
  // The schema's attributes identify the item, so storing again replaces the key.
  GErrorScope error(api);
  const SecretText keyText(b64Key);
  int stored = api.passwordStoreSync(&masterKeySchema, defaultCollection, itemLabel, keyText.data(),
                                     deadline.cancellable(), error.out(), nameAttribute, nameValue,
                                     static_cast<const char*>(nullptr));
  if (stored == 0) {
    return fail(prefix + serviceFailure(api, error, deadline.expired()) + std::string(instead));
  }
  return locationText;
}

}  // namespace qorm2
