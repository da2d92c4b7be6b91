#pragma once
// Environment variables and the programs' tools directory changed for one scope and put back
// as they were (set, or unset) when it ends, so later tests of the same program see them unchanged.
//
//     pw::testing::ScopedEnv env;
//     env.set("PATH", dir.string());
//     env.unset("HOME");
//     pw::testing::ScopedToolsDir tools(dir / "tools");
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace pw::testing {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ScopedToolsDir {
public:
    explicit ScopedToolsDir(std::optional<std::filesystem::path> dir) : old_(pw::tools_dir()) {
        pw::set_tools_dir(std::move(dir));
    }
    ~ScopedToolsDir() { pw::set_tools_dir(old_); }
    ScopedToolsDir(const ScopedToolsDir&) = delete;
    ScopedToolsDir& operator=(const ScopedToolsDir&) = delete;

private:
    std::optional<std::filesystem::path> old_;
};

}  // namespace pw::testing
