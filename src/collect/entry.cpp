// Tested by tests/e2e/run_test.py.
#include "collect/entry.h"

#include "assets/assets.h"
#include "collect/driver.h"

namespace wl {

// Passes the configuration, artifact definitions and files from assets to Collect; any error
// becomes status 1.
int programMain() {
    Run run;
    Error err = Collect(assets::Config(), assets::Artifacts(), assets::FS(), run);
    return err ? 1 : 0;
}

}  // namespace wl
