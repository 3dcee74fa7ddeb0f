// The SSH transport joins the host's registry; its known-hosts file lives in the
// host's data folder.

#include "comm/ssh/comm_ssh.hpp"
#include "plugin/modules.hpp"

namespace korvidane::comm::ssh {

void register_module(host::ModuleRegistrar& r) {
  if (r.services().data_dir.empty()) {
    r.add_comm(std::make_unique<CommSshFactory>());
  } else {
    r.add_comm(std::make_unique<CommSshFactory>(r.services().data_dir));
  }
}

}  // namespace korvidane::comm::ssh
