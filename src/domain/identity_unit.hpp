#pragma once
// The unit of the local identity: the dispatcher's own envelopes (the packet
// description and the local character) and the snapshot's `character` and
// `knownActors` keys. It is offered nothing: the registry and the character
// follow each message in the dispatcher's identity steps, before the
// trackers.
#include "domain/tracker_unit.hpp"

namespace lrpm::domain {

extern const TrackerUnit identity_unit;

}  // namespace lrpm::domain
