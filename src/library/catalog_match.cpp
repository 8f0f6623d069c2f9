#include "library/catalog_match.hpp"

namespace lrpm::library {

void annotate_with_catalog(std::vector<ModEntry>&) {}

}  // namespace lrpm::library
