// The global scope that buffers are child scopes of, with the built-in
// options, set up for the tests of each file that includes this header.
#pragma once

#include "builtin_options.hh"
#include "file_environment.hh"
#include "scope.hh"

#include <gtest/gtest.h>

#include <memory>

namespace Jexmire::test
{

struct BufferScopeEnvironment : FileEnvironment
{
    void set_up() override
    {
        global = std::make_unique<GlobalScope>();
        register_options();
    }
    void tear_down() override { global.reset(); }

    std::unique_ptr<GlobalScope> global;
};

inline BufferScopeEnvironment& buffer_scope_environment = *new BufferScopeEnvironment;

namespace
{
[[maybe_unused]] const bool buffer_scope_claimed = buffer_scope_environment.claim(__BASE_FILE__);
}

} // namespace Jexmire::test
