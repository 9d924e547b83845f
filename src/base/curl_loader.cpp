#include "base/curl_loader.h"

#include <dlfcn.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/http.h"

namespace nimbrel {

namespace {

constexpr const char* kSoname = "libcurl.so.4";

std::string dlError() {
  const char* why = dlerror();
  return why != nullptr ? why : "unknown error";
}

// The one load of the process. The loader thread shares `result` with every
// caller of Curl(), under mu; callers wait on cv until it is set. The
// thread is joined by Finish, at the latest when this function-local static
// is destroyed, so it never outlives what it writes to.
class processLoad {
 public:
  ~processLoad() { Finish(); }

  // Waits for the loader thread to end. Not under mu: the thread takes it to
  // hand over its result.
  void Finish() {
    std::thread loader;
    {
      std::lock_guard lock(mu_);
      loader = std::move(thread_);
    }
    if (loader.joinable()) loader.join();
  }

  void Start() {
    std::lock_guard lock(mu_);
    if (started_) return;
    try {
      thread_ = std::thread([this] { finish(LoadCurl(kSoname)); });
      started_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: the first request loads the library itself.
    }
  }

  Result<const CurlApi*> Get() {
    std::unique_lock lock(mu_);
    if (!started_) {
      started_ = true;
      lock.unlock();
      finish(LoadCurl(kSoname));
      lock.lock();
    }
    cv_.wait(lock, [this] { return result_.has_value(); });
    if (!*result_) return Fail(result_->error());
    return result_->value().get();
  }

 private:
  void finish(Result<std::unique_ptr<const CurlApi>> r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::optional<Result<std::unique_ptr<const CurlApi>>> result_;
  std::thread thread_;
};

processLoad& theLoad() {
  static processLoad load;
  return load;
}

}  // namespace

Result<std::unique_ptr<const CurlApi>> LoadCurl(const char* soname) {
  // RTLD_LOCAL: libcurl's symbols serve only this table, never another
  // library's lookups.
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return Fail("libcurl is not installed: " + dlError());
  auto api = std::make_unique<CurlApi>();
  std::optional<Error> missing;
  auto resolve = [&](auto& fn, const char* name) {
    if (missing) return;
    dlerror();
    void* sym = dlsym(lib, name);
    if (sym == nullptr) {
      missing = Error("libcurl is too old: " + dlError());
      return;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  resolve(api->globalInit, "curl_global_init");
  resolve(api->free, "curl_free");
  resolve(api->easyInit, "curl_easy_init");
  resolve(api->easyCleanup, "curl_easy_cleanup");
  resolve(api->easyReset, "curl_easy_reset");
  resolve(api->easySetopt, "curl_easy_setopt");
  resolve(api->easyPause, "curl_easy_pause");
  resolve(api->easyStrerror, "curl_easy_strerror");
  resolve(api->multiInit, "curl_multi_init");
  resolve(api->multiCleanup, "curl_multi_cleanup");
  resolve(api->multiSetopt, "curl_multi_setopt");
  resolve(api->multiAddHandle, "curl_multi_add_handle");
  resolve(api->multiRemoveHandle, "curl_multi_remove_handle");
  resolve(api->multiPerform, "curl_multi_perform");
  resolve(api->multiPoll, "curl_multi_poll");
  resolve(api->multiWakeup, "curl_multi_wakeup");
  resolve(api->multiInfoRead, "curl_multi_info_read");
  resolve(api->multiStrerror, "curl_multi_strerror");
  resolve(api->slistAppend, "curl_slist_append");
  resolve(api->slistFreeAll, "curl_slist_free_all");
  resolve(api->url, "curl_url");
  resolve(api->urlCleanup, "curl_url_cleanup");
  resolve(api->urlSet, "curl_url_set");
  resolve(api->urlGet, "curl_url_get");
  resolve(api->urlStrerror, "curl_url_strerror");
  if (missing) {
    dlclose(lib);
    return Fail(*missing);
  }
  // The library stays open for the life of the process: the table points
  // into it. Global set-up is reference-counted by libcurl, so a second load
  // (tests load it again) is harmless.
  if (const CURLcode rc = api->globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail(std::string("libcurl could not start: ") + api->easyStrerror(rc));
  }
  return std::unique_ptr<const CurlApi>(std::move(api));
}

Result<const CurlApi*> Curl() { return theLoad().Get(); }

void StartHttpLoad() { theLoad().Start(); }

void FinishHttpLoad() { theLoad().Finish(); }

}  // namespace nimbrel
