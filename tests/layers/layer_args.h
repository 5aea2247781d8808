// Fills the argument record of the command being executed the way the fetch
// does, so the layer handlers' bodies run without a script.
#pragma once
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "vm/command_contract.h"

namespace kavro::gfx::testing {

class Args {
 public:
  Args() { vm::CurrentArgs() = vm::CommandArgs{}; }
  Args& Num(int id, int64_t value, uint8_t op = vm::kOpSet) {
    vm::FetchedArg& a = Next(id, op);
    a.value = value;
    return *this;
  }
  Args& Text(int id, const std::string& text) {
    vm::FetchedArg& a = Next(id, vm::kOpSet);
    texts_.emplace_back(text);
    a.text = texts_.back().data();
    a.text_length = static_cast<uint32_t>(text.size());
    return *this;
  }
  // A result variable: the reference the evaluator would leave.
  Args& Var(int id, int32_t number, int64_t element = 0) {
    vm::FetchedArg& a = Next(id, vm::kOpSet);
    a.ref.number = number;
    a.ref.element = element;
    return *this;
  }

 private:
  vm::FetchedArg& Next(int id, uint8_t op) {
    vm::CommandArgs& args = vm::CurrentArgs();
    const int k = ++args.count;
    args.slot[id] = static_cast<uint8_t>(k);
    compiled_.emplace_back();
    compiled_.back().param = static_cast<uint8_t>(id);
    compiled_.back().op = op;
    args.arg[k] = vm::FetchedArg{};
    args.arg[k].src = &compiled_.back();
    return args.arg[k];
  }
  std::deque<vm::CompiledArg> compiled_;
  std::deque<std::string> texts_;
};

}  // namespace kavro::gfx::testing
