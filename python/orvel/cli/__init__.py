"""The subcommands of `python -m orvel`, one module each; `__main__` parses
the arguments and calls `<module>.main(args)`, which returns the exit status."""
