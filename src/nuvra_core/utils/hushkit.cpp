// nuvra_core.utils.hushkit: keeps known library notices out of the log and the console.
#include "runtime/module.h"
#include "runtime/walks.h"

namespace {

// Logger name, then the message texts dropped on that logger.
py::dict default_filters() {
  py::dict table;
  table["ray.rllib.utils.deprecation"] = py::make_tuple(
      "`DirectStepOptimizer` has been deprecated",
      "`ray.rllib.models.torch.torch_modelv2.TorchModelV2` has been deprecated. Use "
      "`ray.rllib.core.rl_module.rl_module.RLModule` instead.",
      "`ray.rllib.models.torch.fcnet.FullyConnectedNetwork` has been deprecated.",
      "`ValueNetworkMixin` has been deprecated.", "`LearningRateSchedule` has been deprecated.",
      "`EntropyCoeffSchedule` has been deprecated.", "`KLCoeffMixin` has been deprecated.",
      "`ray.rllib.models.torch.torch_action_dist.TorchDiagGaussian` has been deprecated. Use "
      "`ray.rllib.models.torch.torch_distributions.TorchDiagGaussian` instead.",
      "`ray.rllib.models.torch.torch_action_dist.TorchDistributionWrapper` has been deprecated. Use "
      "`ray.rllib.models.torch.torch_distributions.` instead.",
      "`ray.rllib.execution.train_ops.multi_gpu_train_one_step` has been deprecated.",
      "`AlgorithmConfig.rl_module(_enable_rl_module_api=..)` has been deprecated. Use "
      "`AlgorithmConfig.api_stack(enable_rl_module_and_learner=..)` instead. This will raise an error in the future!",
      "`set_weights` has been deprecated. Use `SingleAgentEnvRunner.set_state()` instead. This will raise an error "
      "in the future!",
      "`AlgorithmConfig.rl_module(_enable_rl_module_api=True|False)` has been deprecated. Use "
      "`AlgorithmConfig.experimental(_enable_new_api_stack=True|False)` instead. This will raise an error in the "
      "future!",
      "`AlgorithmConfig.env_task_fn` has been deprecated. The `env_task_fn` API is not supported on the new API "
      "stack! Curriculum learning should instead be implemented solely via custom callbacks. Check out our "
      "curriculum learning example script for more information: "
      "https://github.com/ray-project/ray/blob/master/rllib/examples/curriculum/curriculum_learning.py This will "
      "raise an error in the future!");
  table["ray.rllib.algorithms.algorithm_config"] = py::make_tuple(
      "Setting `exploration_config={}` because you set `_enable_rl_module_api=True`. When RLModule API are enabled, "
      "exploration_config can not be set.",
      "Setting `exploration_config={'type': 'StochasticSampling'}` because you set `_enable_rl_module_api=False`. "
      "This exploration config was restored from a prior exploration config that was overriden when setting "
      "`_enable_rl_module_api=True`.");
  table["ray.tune.utils.util"] =
      py::make_tuple("Install gputil for GPU system monitoring.", "Install psutil to monitor system performance.");
  table["ray._private.worker"] = py::make_tuple("Started a local Ray instance");
  table["ray.tune.trainable.trainable"] = py::make_tuple(
      "If your trainable is slow to initialize, consider setting reuse_actors=True to reduce actor creation "
      "overheads.");
  py::dict lists;
  for (auto item : table) lists[item.first] = py::list(py::reinterpret_borrow<py::object>(item.second));
  return lists;
}

bool keep_record(py::object self, py::object record) {
  static const nuvra::Name texts("filter_warnings"), get_message("getMessage");
  for (py::handle text : self.attr(texts)) {
    py::object message = record.attr(get_message)();
    const int found = PySequence_Contains(message.ptr(), text.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 1) return false;
  }
  return true;
}

// A new class on every call, as a class statement inside apply would make.
py::object deprecation_filter_class(py::module_ m) {
  auto spec = [&m](const char* name, std::vector<std::string> params) {
    return nuvra::FunctionSpec{.name = name,
                               .qualname = std::string("apply.<locals>.DeprecationFilter.") + name,
                               .module = m,
                               .params = std::move(params)};
  };
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "apply.<locals>.DeprecationFilter";
  ns["__doc__"] = "Drops log records whose message holds one of the given texts.";
  ns["__init__"] = nuvra::function(spec("__init__", {"self", "filter_warnings"}),
                                   [](py::object self, py::object texts) { self.attr("filter_warnings") = texts; });
  ns["filter"] = nuvra::function(spec("filter", {"self", "record"}), keep_record);
  py::handle type(reinterpret_cast<PyObject*>(&PyType_Type));
  return type("DeprecationFilter", py::make_tuple(nuvra::import("logging", "Filter")), ns);
}

void apply(py::module_ m) {
  py::object filter_cls = deprecation_filter_class(m);
  py::object get_logger = nuvra::import("logging", "getLogger");
  for (auto item : nuvra::dict_entries(m.attr("filter_warnings")))
    get_logger(item.first).attr("addFilter")(filter_cls(item.second));

  py::module_ warnings = py::module_::import("warnings");
  py::object ignore = warnings.attr("filterwarnings");
  py::handle deprecation(PyExc_DeprecationWarning), user(PyExc_UserWarning), runtime(PyExc_RuntimeWarning);
  ignore("ignore", py::arg("category") = deprecation);
  ignore("ignore", py::arg("category") = user, py::arg("module") = "sklearn");
  ignore("ignore", py::arg("category") = user, py::arg("module") = "gymnasium");
  ignore("ignore", py::arg("category") = runtime, py::arg("module") = "numpy");
  ignore("ignore", py::arg("module") = "ray");
  ignore("ignore", py::arg("message") = "`np.bool8` is a deprecated alias for `np.bool_`.",
         py::arg("category") = deprecation);
}

}  // namespace

NUVRA_MODULE(hushkit, m) {
  m.doc() = "Filters for known, harmless notices of the libraries around a run; apply() installs them.";
  py::module_::import("logging");
  py::module_::import("warnings");
  py::module_::import("gymnasium");
  m.attr("filter_warnings") = default_filters();
  nuvra::def(
      m, "apply", {}, [m] { apply(m); },
      "Attaches a DeprecationFilter to each logger of filter_warnings and registers the warning filters.");
}
