#include "plugins/runtime.hpp"

#include <utility>

#include "plugins/asset_scheme.hpp"

namespace lrpm::plugins {

Runtime::Runtime(RuntimeSeams seams_)
    : seams(std::move(seams_)), asset_workers("qzplugin", kAssetWorkers, kAssetQueueLimit) {}

Runtime& process_runtime() {
    static Runtime runtime;
    return runtime;
}

}  // namespace lrpm::plugins
