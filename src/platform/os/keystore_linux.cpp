// The per-user key store on Linux: a secret kept by the desktop's Secret Service
// (GNOME Keyring, KWallet, KeePassXC and others serve it on the session bus), reached
// through libsecret. libsecret is opened with dlopen the first time a command asks for
// the key store, so no other command loads it (or GLib, or GIO), and the program still
// runs where it is not installed.
//
// The key is only handed to, or taken from, a Secret Service that runs as this user:
// the environment names the bus, and a bus another local user runs (one that lets
// every user in) would receive the key or plant one of its own. Before libsecret is
// asked anything, every entry of the bus address must be a local socket (a
// unix:path= socket owned by this user, or an abstract one), the connected bus's
// peer credentials must be this user's, and the bus must say that the owner of
// org.freedesktop.secrets runs as this user; the owner is asked again afterwards.
//
// A stored key is never replaced: a new item is created without replacing, and
// kept only when it is then the one item under our attributes.
//
// libsecret's synchronous calls take no timeout, and a daemon that is stopped, busy or
// waiting on an unlock prompt nobody can answer would hold them for ever. Each use
// runs under one GCancellable that a timer thread cancels when the bound has passed.
//
// The few GLib and libsecret types used here are declared below rather than taken from
// libsecret's headers: the layouts are part of libsecret's stable ABI, and declaring
// them keeps the -dev packages (and GLib's include paths) out of the build.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/keystore.h"
#include "platform/os/keystore_path.h"
#include "platform/os_error.h"
#include "platform/text/escape.h"
#include "platform/text/space.h"

namespace qorm2 {
namespace {

// --- The slice of GLib and libsecret declared here (see the comment above). ---

struct GError {
  std::uint32_t domain;
  int code;
  char* message;
};

using GType = std::size_t;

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
constexpr int secretSchemaAttributeString = 0;
constexpr int secretItemCreateNone = 0;  // SECRET_ITEM_CREATE_NONE: never replace
constexpr int gBusTypeSession = 2;       // G_BUS_TYPE_SESSION
constexpr int gDbusCallFlagsNone = 0;    // G_DBUS_CALL_FLAGS_NONE
constexpr const char* secretsName = "org.freedesktop.secrets";

constexpr const char* libsecretName = "libsecret-1.so.0";

// The item: schema org.qorm2.MasterKey, attribute name = master, in the default
// collection. `secret-tool lookup name master` finds it too.
const SecretSchema masterKeySchema = {
    "org.qorm2.MasterKey",
    secretSchemaNone,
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
  using CallSync = void* (*)(void*, const char*, const char*, const char*, const char*, void*, const void*,
                             int, int, void*, GError**);
  // libsecret
  StoreSync passwordStoreSync = nullptr;
  LookupSync passwordLookupSync = nullptr;
  void (*passwordFree)(char*) = nullptr;
  void* (*serviceGetSync)(int, void*, GError**) = nullptr;
  void* (*collectionForAliasSync)(void*, const char*, int, void*, GError**) = nullptr;
  void* (*itemCreateSync)(void*, const SecretSchema*, void*, const char*, void*, int, void*,
                          GError**) = nullptr;
  int (*itemDeleteSync)(void*, void*, GError**) = nullptr;
  void* (*valueNew)(const char*, std::ptrdiff_t, const char*) = nullptr;
  void (*valueUnref)(void*) = nullptr;
  void* (*attributesBuild)(const SecretSchema*, ...) = nullptr;
  // GIO: the bus, its address and its socket
  void* (*busGetSync)(int, void*, GError**) = nullptr;
  char* (*addressForBusSync)(int, void*, GError**) = nullptr;
  CallSync connectionCallSync = nullptr;
  void* (*connectionGetStream)(void*) = nullptr;
  GType (*socketConnectionGetType)() = nullptr;
  void* (*socketConnectionGetSocket)(void*) = nullptr;
  int (*socketGetFd)(void*) = nullptr;
  const char* (*proxyGetObjectPath)(void*) = nullptr;
  void* (*cancellableNew)() = nullptr;
  void (*cancellableCancel)(void*) = nullptr;
  std::uint32_t (*dbusErrorQuark)() = nullptr;
  // GLib
  void* (*variantNew)(const char*, ...) = nullptr;
  void* (*variantNewParsed)(const char*, ...) = nullptr;
  void (*variantGet)(void*, const char*, ...) = nullptr;
  void (*variantUnref)(void*) = nullptr;
  int (*typeCheckInstanceIsA)(void*, GType) = nullptr;
  void (*objectUnref)(void*) = nullptr;
  void (*errorFree)(GError*) = nullptr;
  void (*hashTableUnref)(void*) = nullptr;
  void (*free)(void*) = nullptr;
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
  need("secret_service_get_sync", api.serviceGetSync);
  need("secret_collection_for_alias_sync", api.collectionForAliasSync);
  need("secret_item_create_sync", api.itemCreateSync);
  need("secret_item_delete_sync", api.itemDeleteSync);
  need("secret_value_new", api.valueNew);
  need("secret_value_unref", api.valueUnref);
  need("secret_attributes_build", api.attributesBuild);
  need("g_bus_get_sync", api.busGetSync);
  need("g_dbus_address_get_for_bus_sync", api.addressForBusSync);
  need("g_dbus_connection_call_sync", api.connectionCallSync);
  need("g_dbus_connection_get_stream", api.connectionGetStream);
  need("g_socket_connection_get_type", api.socketConnectionGetType);
  need("g_socket_connection_get_socket", api.socketConnectionGetSocket);
  need("g_socket_get_fd", api.socketGetFd);
  need("g_dbus_proxy_get_object_path", api.proxyGetObjectPath);
  need("g_cancellable_new", api.cancellableNew);
  need("g_cancellable_cancel", api.cancellableCancel);
  need("g_dbus_error_quark", api.dbusErrorQuark);
  need("g_variant_new", api.variantNew);
  need("g_variant_new_parsed", api.variantNewParsed);
  need("g_variant_get", api.variantGet);
  need("g_variant_unref", api.variantUnref);
  need("g_type_check_instance_is_a", api.typeCheckInstanceIsA);
  need("g_object_unref", api.objectUnref);
  need("g_error_free", api.errorFree);
  need("g_hash_table_unref", api.hashTableUnref);
  need("g_free", api.free);
  if (missing != nullptr) return fail(std::string(libsecretName) + " lacks " + missing);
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

// The advice that follows every failure to reach the key store.
constexpr std::string_view instead =
    "; use -keyfile <path> instead (for the watch service, a key file passed as a systemd credential)";

std::string secondsText() { return std::to_string(callBound.count()) + " seconds"; }

// ---- Whom the bus and the Secret Service belong to ------------------------------

// unescapeAddressValue undoes the %XX escapes of a D-Bus address value.
std::string unescapeAddressValue(std::string_view value) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
      out += static_cast<char>(hex(value[i + 1]) << 4 | hex(value[i + 2]));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

// checkBusAddress refuses an address GLib might connect through to a bus whose
// owner cannot be checked, before anything is connected. Each entry of the list
// must be a local socket: unix:path= (then owned by this user) or unix:abstract=
// (whose owner the peer credentials show once connected). TCP and the rest can
// reach anyone; unix:dir= and unix:tmpdir= only name where a bus would listen.
Status checkBusAddress(std::string_view address) {
  std::size_t start = 0;
  while (start <= address.size()) {
    std::size_t end = address.find(';', start);
    if (end == std::string_view::npos) end = address.size();
    const std::string_view entry = address.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const std::size_t colon = entry.find(':');
    bool local = colon != std::string_view::npos && entry.substr(0, colon) == "unix";
    std::string path;
    bool named = false;
    for (std::size_t at = colon + 1; local && at <= entry.size();) {
      std::size_t comma = entry.find(',', at);
      if (comma == std::string_view::npos) comma = entry.size();
      const std::string_view pair = entry.substr(at, comma - at);
      at = comma + 1;
      const std::string_view key = pair.substr(0, pair.find('='));
      const std::string_view value = pair.substr(std::min(pair.size(), key.size() + 1));
      if (key == "path") {
        path = unescapeAddressValue(value);
        named = true;
      } else if (key == "abstract") {
        named = true;
      }
    }
    if (!local || !named) {
      return fail("the session bus address " + escapeControls(entry) +
                  " cannot be trusted: only unix:path= and unix:abstract= bus addresses can be checked");
    }
    // A socket that is not there is GLib's to report; one planted later is caught
    // by the peer credentials.
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
      return fail("the session bus socket " + escapeControls(path) + " belongs to another user (uid " +
                  std::to_string(st.st_uid) + ")");
    }
  }
  return {};
}

// checkBusPeer checks the connected bus's peer credentials: the process that
// listens on the other end of the socket runs as this user.
Status checkBusPeer(const Libsecret& api, void* bus) {
  void* stream = api.connectionGetStream(bus);
  if (stream == nullptr || api.typeCheckInstanceIsA(stream, api.socketConnectionGetType()) == 0) {
    return fail("the session bus connection cannot be checked: it is not a local socket");
  }
  const int fd = api.socketGetFd(api.socketConnectionGetSocket(stream));
  ucred peer{};
  socklen_t size = sizeof peer;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return fail("the session bus connection cannot be checked (" + osErrorText(errno) + ")");
  }
  if (peer.uid != ::geteuid()) {
    return fail("the session bus is run by another user (uid " + std::to_string(peer.uid) + ")");
  }
  return {};
}

// CallTarget is where a method call goes: a connection's name, an object, an interface.
struct CallTarget {
  const char* name;
  const char* path;
  const char* interface;
};
constexpr CallTarget theBus = {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};

// BusCall is one method call over the bus and its reply. With a reply type (a D-Bus
// signature), a reply of any other type is an error.
class BusCall {
 public:
  BusCall(const Libsecret& api, void* bus, Deadline& deadline, const CallTarget& to, const char* method,
          void* parameters, const char* replyType = nullptr)
      : api_(api), error_(api) {
    // A GVariantType is its signature's text.
    reply_ = api.connectionCallSync(bus, to.name, to.path, to.interface, method, parameters, replyType,
                                    gDbusCallFlagsNone, -1, deadline.cancellable(), error_.out());
  }
  ~BusCall() {
    if (reply_ != nullptr) api_.variantUnref(reply_);
  }
  BusCall(const BusCall&) = delete;
  BusCall& operator=(const BusCall&) = delete;

  void* reply() const { return reply_; }
  const GErrorScope& error() const { return error_; }
  bool failedWith(int dbusCode) const {
    const GError* e = error_.get();
    return e != nullptr && e->domain == api_.dbusErrorQuark() && e->code == dbusCode;
  }

 private:
  const Libsecret& api_;
  GErrorScope error_;
  void* reply_ = nullptr;
};

// nameOwner asks the bus which connection owns org.freedesktop.secrets.
Result<std::string> nameOwner(const Libsecret& api, void* bus, Deadline& deadline, bool& unowned) {
  BusCall call(api, bus, deadline, theBus, "GetNameOwner", api.variantNew("(s)", secretsName));
  unowned = call.failedWith(dbusNameHasNoOwner);
  if (call.reply() == nullptr) return fail(serviceFailure(api, call.error(), deadline.expired()));
  const char* owner = nullptr;
  api.variantGet(call.reply(), "(&s)", &owner);
  return std::string(owner != nullptr ? owner : "");
}

// trustedSecretService returns the connection that serves the Secret Service,
// started by the bus when nobody serves it yet, once the bus has said that its
// process runs as this user.
Result<std::string> trustedSecretService(const Libsecret& api, void* bus, Deadline& deadline) {
  bool unowned = false;
  Result<std::string> owner = nameOwner(api, bus, deadline, unowned);
  if (!owner && unowned) {
    // The bus starts the daemon its service file names, as this user (it is ours).
    BusCall start(api, bus, deadline, theBus, "StartServiceByName", api.variantNew("(su)", secretsName, 0u));
    if (start.reply() == nullptr) return fail(serviceFailure(api, start.error(), deadline.expired()));
    owner = nameOwner(api, bus, deadline, unowned);
  }
  if (!owner) return owner;
  BusCall user(api, bus, deadline, theBus, "GetConnectionUnixUser", api.variantNew("(s)", owner->c_str()));
  if (user.reply() == nullptr) return fail(serviceFailure(api, user.error(), deadline.expired()));
  std::uint32_t uid = 0;
  api.variantGet(user.reply(), "(u)", &uid);
  if (uid != ::geteuid()) {
    return fail("the Secret Service on the session bus is run by another user (uid " + std::to_string(uid) +
                ")");
  }
  return owner;
}

// TrustedSession is the session bus once checked, and the connection serving the
// Secret Service on it. It holds the bus for the whole use, so that libsecret's
// calls travel over this very connection (GLib shares one per process).
class TrustedSession {
 public:
  TrustedSession(const Libsecret& api, Deadline& deadline) : api_(api), deadline_(deadline) {}
  ~TrustedSession() {
    if (bus_ != nullptr) api_.objectUnref(bus_);
  }
  TrustedSession(const TrustedSession&) = delete;
  TrustedSession& operator=(const TrustedSession&) = delete;

  // open finds the bus address, checks it, connects, checks the peer and the
  // Secret Service's owner. "no bus" and "no Secret Service on the bus" read differently.
  Status open() {
    std::string address;
    {
      GErrorScope error(api_);
      char* found = api_.addressForBusSync(gBusTypeSession, deadline_.cancellable(), error.out());
      if (found == nullptr) return noBus(error);
      address = found;
      api_.free(found);
    }
    if (Status checked = checkBusAddress(address); !checked) return checked;
    GErrorScope error(api_);
    bus_ = api_.busGetSync(gBusTypeSession, deadline_.cancellable(), error.out());
    if (bus_ == nullptr) return noBus(error);
    if (Status peer = checkBusPeer(api_, bus_); !peer) return peer;
    Result<std::string> owner = trustedSecretService(api_, bus_, deadline_);
    if (!owner) return std::unexpected(owner.error());
    owner_ = std::move(*owner);
    return {};
  }

  // stillServed checks that the Secret Service is served by the connection
  // checked in open(), so that no other one took the name during the calls.
  Status stillServed() {
    bool unowned = false;
    Result<std::string> owner = nameOwner(api_, bus_, deadline_, unowned);
    if (!owner) return std::unexpected(owner.error());
    if (*owner != owner_) return fail("the Secret Service changed hands during the call");
    return {};
  }

  // itemPaths asks the connection checked in open() for the object paths of the
  // items under our name, in locked collections too; with ourSchema, only those
  // stored under our schema. A locked gnome-keyring matches hashed attributes, and
  // the schema name it keeps there does not match, so a locked item is found
  // without it. No item is loaded (as libsecret's search would), so an item that
  // another run deletes meanwhile is just listed or not.
  Result<std::vector<std::string>> itemPaths(bool ourSchema) {
    void* attributes = ourSchema ? api_.variantNewParsed("({%s: %s, 'xdg:schema': %s},)", nameAttribute,
                                                         nameValue, masterKeySchema.name)
                                 : api_.variantNewParsed("({%s: %s},)", nameAttribute, nameValue);
    BusCall search(api_, bus_, deadline_,
                   {owner_.c_str(), "/org/freedesktop/secrets", "org.freedesktop.Secret.Service"},
                   "SearchItems", attributes, "(aoao)");
    if (search.reply() == nullptr) return fail(serviceFailure(api_, search.error(), deadline_.expired()));
    const char** unlocked = nullptr;
    const char** locked = nullptr;
    api_.variantGet(search.reply(), "(^a&o^a&o)", &unlocked, &locked);
    std::vector<std::string> paths;
    for (const char** list : {unlocked, locked}) {
      for (const char** path = list; path != nullptr && *path != nullptr; ++path) paths.emplace_back(*path);
      api_.free(list);
    }
    return paths;
  }

 private:
  Status noBus(const GErrorScope& error) {
    if (deadline_.expired()) return fail("no answer from the D-Bus session bus within " + secondsText());
    return fail("no D-Bus session bus (" + std::string(error.message()) + ")");
  }

  const Libsecret& api_;
  Deadline& deadline_;
  void* bus_ = nullptr;
  std::string owner_;
};

// ---- The key's item ---------------------------------------------------------------

// ObjectRef owns one GObject reference.
class ObjectRef {
 public:
  ObjectRef(const Libsecret& api, void* object) : api_(api), object_(object) {}
  ~ObjectRef() {
    if (object_ != nullptr) api_.objectUnref(object_);
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  void* get() const { return object_; }

 private:
  const Libsecret& api_;
  void* object_;
};

const std::string locationText =
    std::string("Secret Service (collection ") + defaultCollection + ", " + itemLabel + ")";

const std::string refusalText = "refusing to replace the existing key in the " + locationText +
                                ": keep a copy (secret-tool lookup name master) and remove it "
                                "(secret-tool clear name master) first";

// createItem stores the key text as a new item of the default collection, never
// replacing one, and returns the new item. Without a default collection it falls
// back on libsecret's store, which makes one (and returns no item).
Result<void*> createItem(const Libsecret& api, Deadline& deadline, std::string_view keyText) {
  GErrorScope serviceError(api);
  ObjectRef service(api, api.serviceGetSync(0, deadline.cancellable(), serviceError.out()));
  if (service.get() == nullptr) return fail(serviceFailure(api, serviceError, deadline.expired()));
  GErrorScope error(api);
  ObjectRef collection(api, api.collectionForAliasSync(service.get(), defaultCollection, 0,
                                                       deadline.cancellable(), error.out()));
  if (collection.get() == nullptr) {
    if (error || deadline.expired()) return fail(serviceFailure(api, error, deadline.expired()));
    const SecretText text(keyText);
    GErrorScope storeError(api);
    if (api.passwordStoreSync(&masterKeySchema, defaultCollection, itemLabel, text.data(),
                              deadline.cancellable(), storeError.out(), nameAttribute, nameValue,
                              static_cast<const char*>(nullptr)) == 0) {
      return fail(serviceFailure(api, storeError, deadline.expired()));
    }
    return nullptr;
  }
  void* attributes =
      api.attributesBuild(&masterKeySchema, nameAttribute, nameValue, static_cast<const char*>(nullptr));
  void* value = api.valueNew(keyText.data(), static_cast<std::ptrdiff_t>(keyText.size()), "text/plain");
  GErrorScope createError(api);
  void* item = api.itemCreateSync(collection.get(), &masterKeySchema, attributes, itemLabel, value,
                                  secretItemCreateNone, deadline.cancellable(), createError.out());
  api.valueUnref(value);  // libsecret keeps the secret in memory that it wipes
  api.hashTableUnref(attributes);
  if (item == nullptr) return fail(serviceFailure(api, createError, deadline.expired()));
  return item;
}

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
  TrustedSession session(api, deadline);
  if (Status opened = session.open(); !opened)
    return fail(prefix + opened.error().message + std::string(instead));
  GErrorScope error(api);
  char* secret = api.passwordLookupSync(&masterKeySchema, deadline.cancellable(), error.out(), nameAttribute,
                                        nameValue, static_cast<const char*>(nullptr));
  if (secret == nullptr) {
    if (error || deadline.expired()) {
      return fail(prefix + serviceFailure(api, error, deadline.expired()) + std::string(instead));
    }
    // Nothing came back and nothing went wrong: either there is no key, or it sits in
    // a keyring whose unlock prompt was dismissed or could not be shown.
    Result<std::vector<std::string>> items = session.itemPaths(false);
    if (deadline.expired()) return fail(prefix + serviceFailure(api, error, true) + std::string(instead));
    if (items && !items->empty()) {
      return fail(prefix + "the keyring holding the key is locked and was not unlocked" +
                  std::string(instead));
    }
    return fail(prefix + "no key stored (run qorm2 keygen -keychain first)");
  }
  std::string_view text(secret);
  SecretText key;
  bool tooLong = text.size() > maxStoredText;
  if (!tooLong) key.str().append(trimUnicodeSpace(text));
  api.passwordFree(secret);  // wipes as it frees
  if (tooLong) return fail(prefix + "the stored key text is too long");
  if (Status same = session.stillServed(); !same)
    return fail(prefix + same.error().message + std::string(instead));
  return key;
}

Result<std::string> storeKeyInOSKeychain(std::string_view b64Key) {
  const std::string prefix = "Secret Service store failed: ";
  const Result<Libsecret>& loaded = libsecret();
  if (!loaded) return fail(prefix + loaded.error().message + std::string(instead));
  const Libsecret& api = *loaded;

  Deadline deadline(api, callBound);
  TrustedSession session(api, deadline);
  if (Status opened = session.open(); !opened)
    return fail(prefix + opened.error().message + std::string(instead));

  // A key already stored is said at once; one stored at the same moment by
  // another run is found below, after ours is in (the service has no "create
  // unless there is one"), and then ours is taken back.
  {
    Result<std::vector<std::string>> found = session.itemPaths(true);
    if (!found) return fail(prefix + found.error().message + std::string(instead));
    if (!found->empty()) return fail(refusalText);
  }
  Result<void*> created = createItem(api, deadline, b64Key);
  if (!created) return fail(prefix + created.error().message + std::string(instead));
  ObjectRef item(api, *created);
  if (item.get() != nullptr) {
    const char* path = api.proxyGetObjectPath(item.get());
    Result<std::vector<std::string>> found = session.itemPaths(true);
    const bool alone = found && path != nullptr &&
                       std::ranges::all_of(*found, [&](const std::string& other) { return other == path; });
    if (!alone) {
      GErrorScope error(api);
      api.itemDeleteSync(item.get(), deadline.cancellable(), error.out());
      if (!found) return fail(prefix + found.error().message + std::string(instead));
      // A key that stays is one stored before (in a keyring that was locked at the
      // first look); none left means runs that collided, each taking its own back.
      Result<std::vector<std::string>> left = session.itemPaths(true);
      if (left && left->empty()) {
        return fail(prefix +
                    "another key was being stored at the same moment; nothing was stored, run it again");
      }
      return fail(refusalText);
    }
  }
  if (Status same = session.stillServed(); !same)
    return fail(prefix + same.error().message + std::string(instead));
  return locationText;
}

}  // namespace qorm2
