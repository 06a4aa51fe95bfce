#include "Features/NativeFilePromise.h"

namespace kivo::features {

NativeFilePromise::NativeFilePromise(std::string id, platform::Url url, std::string name, std::string mime,
                                     std::string backend, std::optional<std::string> token)
    : id(std::move(id)),
      url(std::move(url)),
      name(std::move(name)),
      mime(std::move(mime)),
      backend(std::move(backend)),
      token(std::move(token)) {}

}  // namespace kivo::features
