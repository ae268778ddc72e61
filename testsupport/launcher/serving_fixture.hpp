// The launcher fixture over the serving engine: a served, signed catalog besides the
// scripted installs.
#pragma once

#include "testsupport/launcher/fixture.hpp"
#include "testsupport/launcher/serving_engine.hpp"

namespace ravn::launcher::test {

class ServingFixture : public LauncherFixture {
 protected:
  Launcher& start_serving() {
    launcher = Launcher::create(
        config, [this](auto) { return serving; }, sink);
    sink->attach(launcher.get());
    return *launcher;
  }

  std::shared_ptr<ServingEngine> serving = std::make_shared<ServingEngine>(engine);
};

}  // namespace ravn::launcher::test
