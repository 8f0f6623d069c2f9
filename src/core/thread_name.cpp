/*
 * Names the calling thread, cutting the text to 15 bytes because pthread_setname_np refuses longer
 * names outright.
 */
#include "core/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace lrpm::core {

void name_this_thread(std::string_view name) {
    char text[16] = {};
    std::memcpy(text, name.data(), std::min(name.size(), sizeof text - 1));
    (void)pthread_setname_np(pthread_self(), text);
}

}  // namespace lrpm::core
