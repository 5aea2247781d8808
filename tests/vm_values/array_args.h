// A hand-filled argument record for ARRAY, as the argument fetch leaves it.
#pragma once
#include <cstdint>

#include "vm/command_contract.h"
#include "vm/variable_commands.h"

namespace kavro::vm {

// Builds the record through chained calls, then hands it to ExecuteArray. Ref and Value each
// append one entry through Add. The entries point into this object's own compiled_ array, so a
// filled builder must not be copied and then used in place of the original.
class ArrayArgs {
 public:
  ArrayArgs& Ref(int param, uint32_t v, int64_t e = 0) {
    FetchedArg& a = Add(param);
    a.ref.number = static_cast<int32_t>(v);
    a.ref.element = e;
    return *this;
  }
  ArrayArgs& Value(int param, int64_t value, uint8_t op = 0) {
    FetchedArg& a = Add(param);
    a.value = value;
    // Add has just set the slot for this parameter, so it leads to the compiled entry of the same
    // argument.
    compiled_[args_.slot[param]].op = op;
    return *this;
  }
  int Run() { return ExecuteArray(args_); }

 private:
  FetchedArg& Add(int param) {
    // Numbering starts at 1, so a given parameter never gets slot 0. The extra element in
    // compiled_ leaves room for kMaxCommandArgs entries.
    int n = ++args_.count;
    args_.slot[param] = static_cast<uint8_t>(n);
    args_.arg[n].src = &compiled_[n];
    compiled_[n].param = static_cast<uint8_t>(param);
    return args_.arg[n];
  }
  CommandArgs args_;
  CompiledArg compiled_[kMaxCommandArgs + 1];
};

}  // namespace kavro::vm
