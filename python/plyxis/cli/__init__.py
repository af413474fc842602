"""The command-line tool ``plyxis`` (``main``) and its ``fit`` subcommand (``fit``)."""

from .main import UsageError, check_output, check_plot, default_l_max, main, parse_profile

__all__ = ["UsageError", "check_output", "check_plot", "default_l_max", "main", "parse_profile"]
