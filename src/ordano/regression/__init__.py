"""ordano.regression"""
