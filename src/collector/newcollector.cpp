#include "collect/log.h"
#include "collector/collector.h"
#include "collector/judge.h"
#include "collector/linktarget.h"
#include "collector/sourcefs.h"
#include "common/format.h"
#include "doublestar/doublestar.h"

namespace wl {

Error NewCollector(Store* store, const std::string& tempDir, const std::vector<ArtifactDefinition>& definitions,
                   std::unique_ptr<Collector>& out) {
    std::unique_ptr<fs::FS> system;
    if (Error err = sourcefs::newSourceFS(1048576, 64, system)) return errorf("system fs creation failed: %v", err);
    // The checks of the source file system, file collection and the program
    // look-up judge every path; the glob engine enters links through the
    // link resolver.
    collector::installPathJudgement();
    doublestar::DirResolver = collector::systemResolver();

    // The drives are the entries of the root.
    std::vector<fs::DirEntry> root;
    if (Error err = fs::readDir(*system, ".", root)) return err;
    std::vector<std::string> drives;
    for (const auto& e : root) drives.push_back(e.name);
    // Every listed drive is a candidate for raw reading; only those whose
    // $MFT opens raw are kept.
    sourcefs::setNTFSPartitions(*system, drives);

    Collector::Parts parts;
    parts.sourceFS = std::make_shared<sourcefs::CheckedFS>(std::move(system));
    parts.prefixes = drives;
    parts.ntfsDataDrives = [] { return std::vector<std::string>{}; };
    out = std::make_unique<Collector>(store, tempDir, definitions, parts);
    Collector* c = out.get();
    out->files().copyKeys = foldedCopyKeys([c](const std::string& path) { return c->ResolveHostPath(path); });
    return {};
}

}  // namespace wl
