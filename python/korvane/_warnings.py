"""The warnings a fit gives about its data and its model."""


class FeatureSpreadWarning(UserWarning):
    """The features of a kernel fit have spreads so different that no one kernel width suits
    them all: the features need scaling."""


class SparsityWarning(UserWarning):
    """A fit kept most of its candidate functions, or its noise estimate collapsed: the model
    interpolates the training data rather than finding a few relevant functions."""
