#pragma once
// What one operation of the API is: its name, whether observation-only mode
// allows it, how the self-description lists it, and either the function that
// answers it directly or its journaled definition (how its own fields are
// validated, what one attempt does, and what a replay re-examines). Every
// operation declares itself in the folder of its subsystem; ops/registry.cpp
// lists them all, and the API, the journal and the self-description read
// that list. The journal itself knows no operation by name.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "host/podman.h"
#include "store/layout.h"

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zandrel::journal {

// What every request is lent: the one database connection, where the state
// lives, and the Podman layer bound to the daemon's scratch directory.
struct Context {
  const db::Connection& db;
  const store::Layout& layout;
  const host::Podman& podman;
};

// One run of a journaled operation.
struct Attempt {
  std::int64_t id = 0;  // the attempt's row; 0 for a replay, which runs no attempt
  std::string operation_id;
  std::string universe_uuid;
};

// An operation's validated fields; each operation reads back its own type.
using Fields = std::any;

// What a replay re-examines beyond the fresh observation, under its own key.
struct FreshCheck {
  std::string key;
  json value;
};

struct Definition {
  // Validates the operation's own fields in their fixed order; the first
  // violated rule gives its message.
  std::function<Result<Fields>(const json& request, const std::string& universe_uuid)> parse;
  // One attempt: the result, or an error (usually a Failure).
  std::function<Result<json>(const Context& ctx, const Attempt& attempt, const Fields& fields)> perform;
  // Empty for operations whose replay re-examines nothing beyond the observation.
  std::function<Result<FreshCheck>(const Context& ctx, const Attempt& attempt, const json& stored_result)> fresh_check;
};

// How the self-description lists an operation.
enum class Listing { unlisted, stable, experimental };

struct Operation {
  std::string_view name;
  // Allowed in observation-only mode: the operation changes nothing.
  bool observation = false;
  Listing listing = Listing::unlisted;
  // The operation's contract in its own words, listed under its name; empty
  // for none.
  std::string_view contract;
  // The request members the operation reads besides `operation` (and, for a
  // journaled one, besides operation_id, universe_uuid and
  // authorization_ref), for usage texts; optional ones in brackets.
  std::string_view fields;
  // Exactly one of the two: answered directly, or through the journal.
  std::function<Result<json>(const Context& ctx, const json& request)> answer;
  const Definition* journaled = nullptr;
  // For a report whose answer never changes while the daemon runs: that
  // answer's compact text, written once, so a request does not copy and
  // write the whole document again.
  const std::string& (*fixed_text)() = nullptr;
};

// An operation performed through the journal.
inline Operation journaled_operation(std::string_view name, Listing listing, std::string_view contract,
                                     std::string_view fields, const Definition& definition) {
  Operation op;
  op.name = name;
  op.listing = listing;
  op.contract = contract;
  op.fields = fields;
  op.journaled = &definition;
  return op;
}

// An operation answered directly; `observation` when it changes nothing.
inline Operation answered_operation(std::string_view name, bool observation, Listing listing, std::string_view contract,
                                    std::string_view fields,
                                    std::function<Result<json>(const Context&, const json&)> answer) {
  Operation op;
  op.name = name;
  op.observation = observation;
  op.listing = listing;
  op.contract = contract;
  op.fields = fields;
  op.answer = std::move(answer);
  return op;
}

// A contract the self-description states that belongs to no one operation
// (ownership, retry, the gates, the restore bound).
struct Contract {
  std::string_view key;
  bool experimental = false;
  std::string_view text;
};

}  // namespace zandrel::journal
