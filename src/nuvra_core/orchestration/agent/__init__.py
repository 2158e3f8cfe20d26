"""Agents: the base, the hook interfaces of teachers, controllers and coaches, selectors and groups."""
