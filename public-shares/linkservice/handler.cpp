/*
 * Builds the handler of the link pages by copying the runtime's settings and creating the objects
 * that requests share.
 */
#include "public-shares/linkservice/handler.hpp"

#include <memory>
#include <semaphore>

#include "public-shares/backchannel/client.hpp"
#include "public-shares/web/client_backend.hpp"
#include "public-shares/web/fetch_coordinator.hpp"

namespace torvex::publicshares::linkservice {

web::Handler Handler(const Runtime& runtime) {
  web::Handler h;
  h.Abuse = runtime.Abuse;
  h.Backend = std::make_shared<web::ClientBackend>(
      std::make_shared<const backchannel::Client>(runtime.Dial));
  h.Cache = runtime.Store;
  // A store the runtime already holds wins; with none and the cache disabled, the handler's cache
  // stays null.
  if (!h.Cache && runtime.Config.cache.enabled) {
    h.Cache = std::make_shared<cache::Store>(
        cache::Config{runtime.Config.cache.root, runtime.CacheTTL, runtime.Config.cache.max_size});
  }
  h.Fetches = std::make_shared<web::FetchCoordinator>();
  h.VisitKey = runtime.VisitKey;
  h.MaxBundleFiles = static_cast<int>(runtime.BundleMaxFiles);
  h.MaxBundleSize = runtime.BundleMaxSize;
  // A semaphore can't be copied or moved, so copies of the handler share this one slot by pointer.
  h.BundleSlots = std::make_shared<std::binary_semaphore>(1);
  h.Intake = runtime.Intake;
  h.MaxUploadBytes = runtime.Intake ? runtime.Intake->MaxBytes : 0;
  h.Demo = runtime.Config.demo;
  return h;
}

}  // namespace torvex::publicshares::linkservice
