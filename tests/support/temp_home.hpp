// A fresh home and data directory for one test; the previous environment comes back after.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelorin_agent::testing {

class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Where the database file of this home lies.
    std::filesystem::path db_path() const { return root_ / "data" / "Pelorin" / "agent.db"; }

  private:
    std::filesystem::path root_;
    std::optional<std::string> old_home_, old_xdg_, old_config_;
};

}  // namespace pelorin_agent::testing
