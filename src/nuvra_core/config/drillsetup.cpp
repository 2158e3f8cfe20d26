// nuvra_core.config.drillsetup: the trainer configuration and the models that hang under it.
#include "nuvra_core/config/drillsetup.h"

#include "runtime/module.h"

NUVRA_MODULE(drillsetup, m) {
  m.doc() = "The trainer configuration, its target, and the model, learning, goal and class-by-value schemas.";
  drillsetup::init_target(m);
  drillsetup::init_trainer(m);
  drillsetup::init_learning(m);
  drillsetup::init_goals(m);
}
