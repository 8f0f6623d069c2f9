/*
 * Takes over the caller's seams and gives the asset worker pool its limits.
 */
#include "plugins/runtime.hpp"

#include <utility>

#include "plugins/asset_scheme.hpp"

namespace lrpm::plugins {

Runtime::Runtime(RuntimeSeams seams_)
    : seams(std::move(seams_)), asset_workers("qzplugin", kAssetWorkers, kAssetQueueLimit) {}

}  // namespace lrpm::plugins
