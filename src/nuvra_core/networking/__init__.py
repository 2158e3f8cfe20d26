from nuvra_core.networking.remote_agent.hostnative import ServerNuvra as RemoteAgentServerNuvra

__all__ = ["RemoteAgentServerNuvra"]
