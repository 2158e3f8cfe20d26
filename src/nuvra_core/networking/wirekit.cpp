// nuvra_core.networking.wirekit: ports and probes, downloads, archives and package installation.
#include "nuvra_core/networking/wirekit.h"

NUVRA_MODULE(wirekit, m) {
  m.doc() = "Network helpers: free ports and probes, HTTP downloads, archives and package installation.";
  wirekit::init_ports(m);
  wirekit::init_urls(m);
  wirekit::init_download(m);
  wirekit::init_archive(m);
  wirekit::init_install(m);
}
