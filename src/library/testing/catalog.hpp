#pragma once
// Test hook of the catalog cache. Only tests include this; the definition
// sits in library/catalog.cpp beside the cache.
#include "library/catalog.hpp"

namespace lrpm::library {

// Empties the cache and forgets an outage, so a test starts from a process
// without a catalog.
void clear_catalog_cache_for_tests();

}  // namespace lrpm::library
