/*
 * Hands out one mutex, built on the first call and returned by each later one.
 */
#include "kit/connect_lock.h"

extern "C" std::mutex *store_connect_lock() {
  static std::mutex lock;
  return &lock;
}
