// What one call holds on the store (store_state), and the steps that run a
// statement for it within its wait. The store's units alone include this.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/store_link.h"

struct store_state {
  connection *link = nullptr;  // what the call works on
  // A second store_conn of the thread, or a stream, has a connection of its
  // own; else link is the thread's kept one.
  std::unique_ptr<connection> own;
  clock_type::time_point deadline;                     // every wait of the call ends by then
  std::vector<store_statement *> used;                 // lent to the call
  std::vector<std::unique_ptr<store_statement>> once;  // the same text twice at once
  bool autocommit_off = false;
  bool stream = false;  // each statement gets a whole wait of its own
  // Something happened after which the connection is not to be trusted.
  bool doubt = false;
  store_error failure;  // the first one
  // The failure of the attempt under way while a transaction's work runs
  // (store_transaction), else null.
  store_error *attempt = nullptr;
};

// Keeps the first failure only: later ones are mostly its consequences. A
// lost connection puts the connection in doubt, whichever failure came
// first. While a transaction's work runs, the failure is the attempt's.
void record_failure(store_state &call, const store_error &error);

// Makes sure the call's connection is there and, on SQLite, on the file at
// the path; connects when it is not. False with the failure recorded.
bool ready(store_state &call);

// Runs `text` with `values` on the call's connection, preparing it again
// once when the store refuses the prepared one as stale. Returns the
// statement (null when none could be prepared); *error, with the
// statement's purpose, is set when it did not run. Records nothing.
store_statement *run(store_state &call, const std::string &text,
                     const std::vector<std::string> &values, store_error *error);

// Gives back the call's statements from the `first`-th on; false when a
// cursor would not close.
bool give_back_from(store_state &call, size_t first);

// Gives back every statement of the call, its own ones freed.
bool give_back_all(store_state &call);

bool set_autocommit(connection &c, bool on);

// Sleeps a little before a write that the server refused runs again:
// longer with each attempt, with jitter, never past the call's deadline.
void pause_before_retry(const store_state &call, int attempt);

// Drops the call's connection with every statement prepared on it; those
// the call holds stay alive for it, emptied: each fails its next fetch.
void drop_under_call(store_state &call);
