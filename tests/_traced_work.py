"""Traced functions at module level, for the pickling tests: a process pool's
children import this module to find them."""

import orvel

rec = orvel.Recorder("pool", mode=2)


@rec.trace
def square(x):
    # The name of the span open around this call, to show that the traced
    # object ran, not the function under it.
    return x * x, rec._tree_for_context().stk[-1].name


class Shape:
    @rec.trace("shape.area")
    def area(self, side):
        return side * side

    @staticmethod
    @rec.trace
    def unit():
        return 1


def make_local():
    @rec.trace
    def local():
        return 0

    return local
