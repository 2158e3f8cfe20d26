"""The least concrete trainer of the local run: enough of TrainerBase for its start-up's dry run.

It trains nothing. Its hooks do no work, so `init` with dry runs enabled initialises and checks
the orchestration, writes the job configuration and closes.
"""

from __future__ import annotations

from nuvra_core.drillcore import TrainerBase


class DryRunTrainer(TrainerBase):
    running = False

    def train(self, orchestration, train_cycles):
        raise NotImplementedError("DryRunTrainer only runs the start-up's dry run")

    async def _train(self, orchestration, train_cycles):
        raise NotImplementedError("DryRunTrainer only runs the start-up's dry run")

    async def init_cluster(self, trainer_custom_modules=None, trainer_custom_dependencies=None):
        return None

    def _init_wirewarden(self, config):
        return None

    def _init_env_mgr(self, actor_wirewarden):
        return None

    async def _create_executable_orchestration(self, orchestration, top_agent):
        return orchestration

    def is_running(self):
        return self.running

    def close(self):
        self.running = False

    async def _close(self):
        self.close()

    def _handle_signal_interrupt(self, signal, frame):
        self.close()

    def postprocess(self, orchestration, postprocess_config):
        return None


def dry_run_config(output_dir: str, output_file: str) -> dict:
    """A dry run writing `output_file` in `output_dir`, which is also the trainer's working folder."""
    return {"active_working_directory": output_dir,
            "flags": {"dry_run_enabled": True, "dry_run_output_dir": output_dir, "dry_run_output_file": output_file}}
